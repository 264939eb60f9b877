#include "app/lifecycle.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform.h"
#include "web/webapp.h"

extern char** environ;

namespace qv::app {
namespace {

// The running server. Stopping it happens under the lock, so that once
// set_running_server(nullptr) returns no other thread still reaches the old server.
std::mutex g_server_mutex;
web::WebApp* g_server = nullptr;

// The launcher's hand-over (MACOS_APP while set). Calls run under the lock, so clearing it
// waits for a call in progress.
std::mutex g_app_mutex;
std::function<void()> g_queue_termination;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

bool port_in_use(int port) {
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0, true);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            connected = err == 0;
        }
    }
    ::close(fd);
    return connected;
}

void open_url(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    if (on_path(opener)) {
        pid_t pid = 0;
        char* const argv[] = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
        if (::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0) {
            // reap it in the background; the opener returns at once
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
            return;
        }
    }
    std::cout << "Open the wallet in your browser: " << url << std::endl;
}

void set_running_server(web::WebApp* server) {
    std::lock_guard lock(g_server_mutex);
    g_server = server;
}

void request_shutdown() {
    {
        std::lock_guard lock(g_server_mutex);
        if (g_server) g_server->stop();
    }
    std::lock_guard lock(g_app_mutex);
    if (g_queue_termination) {
        try {
            g_queue_termination();
        } catch (...) {
            // the server is stopping either way; the application's end is the launcher's affair
        }
    }
}

bool macos_app() {
    std::lock_guard lock(g_app_mutex);
    return static_cast<bool>(g_queue_termination);
}

void set_macos_app(std::function<void()> queue_termination) {
    std::lock_guard lock(g_app_mutex);
    g_queue_termination = std::move(queue_termination);
}

void request_shutdown_after(double seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        request_shutdown();
    }).detach();
}

}  // namespace qv::app
