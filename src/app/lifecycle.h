#pragma once
// Start and end of the process: the in-use probe, the browser, and shutting the server down.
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

// The server that request_shutdown stops (null while none runs).
void set_running_server(web::WebApp* server);
// Stops the running server; callable from any thread, harmless when none runs.
void request_shutdown();
// request_shutdown after a pause, so that the answer of the current request is sent first.
void request_shutdown_after(double seconds);

}  // namespace qv::app
