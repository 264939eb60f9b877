#pragma once
// Start and end of the process: the in-use probe, the browser, and shutting the server down.
#include <functional>
#include <string>

namespace qv::web {
class WebApp;
}

namespace qv::app {

// True when something accepts a TCP connection on 127.0.0.1:port within one second.
bool port_in_use(int port);

// Opens the URL in the user's browser: the desktop's opener, started without a shell;
// when there is none, the URL is printed for the user to open.
void open_url(const std::string& url);

// The server that request_shutdown stops (null while none runs). Once it is set back to
// null, no call of request_shutdown reaches the old server any more.
void set_running_server(web::WebApp* server);
// Stops the running server and, while the desktop launcher owns the main thread, ends the
// launcher's application too. Callable from any thread, any number of times; harmless when
// nothing runs.
void request_shutdown();
// request_shutdown after a pause, so that the answer of the current request is sent first.
void request_shutdown_after(double seconds);

// MACOS_APP: true while the desktop launcher (app/launcher.h) owns the main thread.
bool macos_app();
// Hands the end of the application to the launcher: while a call is set (MACOS_APP true),
// request_shutdown also runs it, and the call queues the application's termination onto the
// main thread and returns at once; it must not call request_shutdown itself, and whatever it
// throws is ignored. An empty call sets MACOS_APP back to false; once that returns, the old
// call is not running and never runs again.
void set_macos_app(std::function<void()> queue_termination);

}  // namespace qv::app
