#pragma once
// An HTTP (or HTTPS) server on 127.0.0.1 and a free port, inside the test process. It
// answers GET requests from a table of documents that tests fill and change, and counts
// the requests of each path.
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

class LocalServer {
public:
    // Plain HTTP; with a certificate and key, HTTPS.
    LocalServer() : LocalServer(std::make_unique<httplib::Server>()) {}
    LocalServer(const std::string& cert_file, const std::string& key_file)
        : LocalServer(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {}

    ~LocalServer() {
        server_->stop();
        thread_.join();
    }

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // What GET `path` answers from now on; paths without a document answer 404.
    void set(const std::string& path, int status, const std::string& body) {
        const std::lock_guard lock(mutex_);
        documents_[path] = {status, body};
    }

    int hits(const std::string& path) const {
        const std::lock_guard lock(mutex_);
        const auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https), without a final slash.
    std::string origin(const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
    }
    std::string url(const std::string& path) const { return origin() + path; }

private:
    struct Document {
        int status;
        std::string body;
    };

    explicit LocalServer(std::unique_ptr<httplib::Server> server)
        : server_(std::move(server)), tls_(dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr) {
        if (!server_->is_valid()) throw std::runtime_error("test server cannot start");
        server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            const std::lock_guard lock(mutex_);
            ++hits_[request.path];
            const auto it = documents_.find(request.path);
            if (it == documents_.end()) {
                response.status = 404;
                return;
            }
            response.status = it->second.status;
            response.set_content(it->second.body, "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server cannot bind");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::unique_ptr<httplib::Server> server_;
    bool tls_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Document> documents_;
    std::map<std::string, int> hits_;
};

// A port on 127.0.0.1 where nothing listens (the system had it free a moment ago).
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

}  // namespace qv::test
