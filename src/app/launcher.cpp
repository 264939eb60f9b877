#include "app/launcher.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

namespace qv::app {

// The end of the server thread, shared with the detached thread, which may outlive the
// launcher.
struct LauncherDelegate::ServerThread {
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool started = false;
    bool ended = false;
};

std::string launcher_wallet_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::filesystem::path app_bundle_resources(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    if (executable.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app")
        return {};
    return contents / "Resources";
}

LauncherDelegate::LauncherDelegate(LauncherDesktop& desktop, LauncherSettings settings)
    : desktop_(desktop),
      settings_(std::move(settings)),
      url_(launcher_wallet_url(settings_.port)),
      server_(std::make_shared<ServerThread>()) {}

LauncherDelegate::~LauncherDelegate() { finish(); }

std::string LauncherDelegate::status_text() const { return "Wallet running at " + url_; }

void LauncherDelegate::open_wallet() { settings_.open(settings_.open_address.empty() ? url_ : settings_.open_address); }

void LauncherDelegate::quit() {
    request_shutdown();
    desktop_.terminate();
}

bool LauncherDelegate::should_terminate() {
    request_shutdown();
    return true;
}

void LauncherDelegate::window_will_close() {
    request_shutdown();
    desktop_.terminate();
}

void LauncherDelegate::will_terminate() { finish(); }

void LauncherDelegate::start_server(std::function<void()> server) {
    server_->started = true;
    std::thread([state = server_, server = std::move(server)] {
        try {
            server();
        } catch (const std::exception& e) {
            std::cerr << "The wallet server failed: " << e.what() << std::endl;
        }
        // a server that ended on its own takes the application with it (nothing once the
        // launcher has finished)
        request_shutdown();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_changed.notify_all();
    }).detach();
}

void LauncherDelegate::finish() {
    if (finished_) return;
    finished_ = true;
    set_macos_app(nullptr);
    std::unique_lock lock(server_->mutex);
    if (server_->started)
        server_->ended_changed.wait_for(lock, settings_.server_wait, [this] { return server_->ended; });
}

void run_macos_app(LauncherDesktop& desktop, LauncherSettings settings, std::function<void()> server) {
    LauncherDelegate delegate(desktop, std::move(settings));
    // the desktop outlives MACOS_APP: finish() clears the hand-over before run_macos_app returns
    set_macos_app([&desktop] { desktop.post_to_main([&desktop] { desktop.terminate(); }); });
    delegate.start_server(std::move(server));
    desktop.run(delegate);
    delegate.finish();
}

}  // namespace qv::app
