#pragma once
// The desktop launcher of the packaged macOS application. The main thread belongs to the
// application's event loop and shows a small window that says where the wallet is served,
// with "Open Browser" and "Quit"; the web server runs on a thread of its own. Quitting by
// any route (the button, closing the window, the application's own quit command, the
// wallet's quit page) stops the server and ends the application.
//
// The flow is plain C++ over LauncherDesktop, the window system's side: AppKit on macOS
// (app/macos/appkit_desktop.h), a fake in the tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/lifecycle.h"

namespace qv::app {

// "http://127.0.0.1:<port>": where the launcher says the wallet runs.
std::string launcher_wallet_url(int port);

// The Resources folder of the application bundle whose executable this is (the executable
// lies in <name>.app/Contents/MacOS); empty when it is not inside one. A non-empty answer
// means the program runs as a packaged application.
std::filesystem::path app_bundle_resources(const std::filesystem::path& executable);

class LauncherDelegate;

// The window system. Every call but post_to_main comes on the main thread.
class LauncherDesktop {
public:
    virtual ~LauncherDesktop() = default;
    // Makes the process a regular application (Dock icon and menu bar), installs the
    // delegate and runs the application's event loop until the application terminates.
    // Once launched it shows the window (delegate.title(), delegate.status_text()) and
    // forwards the buttons, the closing of the window and the termination to the delegate.
    // A window system that ends the process inside terminate() calls
    // delegate.will_terminate() first; others call it too and then return from run().
    virtual void run(LauncherDelegate& delegate) = 0;
    // Terminates the application: asks delegate.should_terminate(), then
    // delegate.will_terminate(), then ends the event loop (or the process).
    virtual void terminate() = 0;
    // Queues the call to run on the main thread and returns at once; any thread.
    virtual void post_to_main(std::function<void()> call) = 0;
};

struct LauncherSettings {
    // Window title: the app_title option.
    std::string title;
    int port = 8888;
    // What "Open Browser" opens: the wallet's address with its access token. The window
    // shows the plain URL only; empty opens the plain URL.
    std::string open_address;
    // Opens an address in the browser; the tests count instead.
    std::function<void(const std::string&)> open = open_url;
    // How long the end of the launcher waits for the server thread.
    std::chrono::milliseconds server_wait = std::chrono::seconds(3);
};

// The behaviours of the window and the application; main thread only.
class LauncherDelegate {
public:
    LauncherDelegate(LauncherDesktop& desktop, LauncherSettings settings);
    ~LauncherDelegate();
    LauncherDelegate(const LauncherDelegate&) = delete;
    LauncherDelegate& operator=(const LauncherDelegate&) = delete;

    const std::string& title() const { return settings_.title; }
    const std::string& url() const { return url_; }
    // "Wallet running at <url>"
    std::string status_text() const;

    // "Open Browser": opens the wallet, each time it is pressed.
    void open_wallet();
    // "Quit": stops the server, then terminates the application.
    void quit();
    // The application is asked to terminate (any route): stops the server and allows it.
    bool should_terminate();
    // The window closes: the whole program ends with it.
    void window_will_close();
    // The application's last moment: the end of the launcher (see finish).
    void will_terminate();

    // Starts the server on a detached (daemon) thread. When it returns on its own, the
    // application is ended too: the window never claims a server that is gone.
    void start_server(std::function<void()> server);
    // Sets MACOS_APP back to false, then waits for the server thread at most server_wait.
    // Runs once; later calls return at once.
    void finish();

private:
    struct ServerThread;

    LauncherDesktop& desktop_;
    LauncherSettings settings_;
    std::string url_;
    std::shared_ptr<ServerThread> server_;
    bool finished_ = false;
};

// The launcher on the main thread: forms the wallet URL, sets MACOS_APP, starts the server
// on a daemon thread, runs the application until it terminates, then sets MACOS_APP back
// and waits at most settings.server_wait for the server thread. While it runs,
// request_shutdown from any thread queues the termination onto the main thread.
void run_macos_app(LauncherDesktop& desktop, LauncherSettings settings, std::function<void()> server);

}  // namespace qv::app
