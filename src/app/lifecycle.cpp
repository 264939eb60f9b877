#include "app/lifecycle.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "web/webapp.h"

extern char** environ;

namespace qv::app {
namespace {

std::atomic<web::WebApp*> g_server{nullptr};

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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

void set_running_server(web::WebApp* server) { g_server.store(server); }

void request_shutdown() {
    if (web::WebApp* server = g_server.load()) server->stop();
}

void request_shutdown_after(double seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        request_shutdown();
    }).detach();
}

}  // namespace qv::app
