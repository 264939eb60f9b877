#pragma once
// In-process stand-ins for the client's peers: a wallet server speaking the framed JSON
// protocol, the HTTP list service, a clock, and a logger that keeps its lines.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "client/rpcconnections.h"
#include "local_server.h"

namespace qv::test {

using nlohmann::ordered_json;

// What the fake server does with one command: answer with a JSON value, or drop the
// connection without answering.
struct Reply {
    Reply(ordered_json value) : value(std::move(value)) {}  // NOLINT: implicit on purpose
    static Reply hang_up() {
        Reply reply(nullptr);
        reply.close = true;
        return reply;
    }
    ordered_json value;
    bool close = false;
};

// A wallet server on 127.0.0.1 (a free port). Each command is answered by the handler
// registered for it; a command without one makes the server hang up.
class FakeNode {
public:
    using Handler = std::function<Reply(const ordered_json& options)>;

    FakeNode() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::pipe(wake_) != 0)
            throw std::runtime_error("FakeNode: cannot listen");
        port_ = ntohs(addr.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FakeNode() {
        stopping_ = true;
        [[maybe_unused]] const auto written = ::write(wake_[1], "x", 1);
        accept_thread_.join();
        {
            const std::lock_guard lock(mutex_);
            for (const int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : client_threads_) thread.join();
        for (const int fd : client_fds_) ::close(fd);
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    void on(const std::string& command, Handler handler) {
        const std::lock_guard lock(mutex_);
        handlers_[command] = std::move(handler);
    }
    void on(const std::string& command, ordered_json reply) {
        on(command, [reply](const ordered_json&) { return Reply(reply); });
    }

    int port() const { return port_; }
    std::string ipport() const { return "127.0.0.1:" + std::to_string(port_); }

    // The options of every call of a command, in arrival order.
    std::vector<ordered_json> calls(const std::string& command) const {
        const std::lock_guard lock(mutex_);
        const auto it = calls_.find(command);
        return it == calls_.end() ? std::vector<ordered_json>{} : it->second;
    }
    std::size_t count(const std::string& command) const { return calls(command).size(); }
    // TCP connections accepted so far (probes included).
    int connections() const { return connections_.load(); }

private:
    // How many option frames follow each command name.
    static int arity(const std::string& command) {
        static const std::map<std::string, int> table{
            {"statusjson", 0}, {"wstatusget", 0}, {"statusget", 0},  {"balanceget", 1},
            {"globalbalanceget", 1}, {"addlistlim", 2}, {"addlistlimfrom", 3}, {"mpgetfor", 1},
            {"aliasesget", 1}, {"aliascheck", 1}, {"pubkeyget", 1}, {"mpinsert", 1},
        };
        const auto it = table.find(command);
        return it == table.end() ? -1 : it->second;
    }

    void accept_loop() {
        while (!stopping_) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            const std::lock_guard lock(mutex_);
            client_fds_.push_back(fd);
            client_threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool read_exact(int fd, std::string& out, std::size_t n) {
        out.assign(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            const ssize_t got = ::recv(fd, out.data() + have, n - have, 0);
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    }

    static bool read_frame(int fd, ordered_json& value) {
        std::string header;
        std::string body;
        if (!read_exact(fd, header, SLEN) || !read_exact(fd, body, std::stoul(header))) return false;
        value = ordered_json::parse(body);
        return true;
    }

    void serve(int fd) {
        for (;;) {
            ordered_json name;
            if (!read_frame(fd, name) || !name.is_string()) break;
            const std::string command = name.get<std::string>();
            ordered_json options = ordered_json::array();
            for (int i = 0; i < arity(command); ++i) {
                ordered_json option;
                if (!read_frame(fd, option)) return;
                options.push_back(std::move(option));
            }
            Handler handler;
            {
                const std::lock_guard lock(mutex_);
                calls_[command].push_back(options);
                if (const auto it = handlers_.find(command); it != handlers_.end()) handler = it->second;
            }
            const Reply reply = handler ? handler(options) : Reply::hang_up();
            if (reply.close) break;
            const std::string bytes = frame(reply.value);
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<int> client_fds_;
    std::vector<std::thread> client_threads_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::vector<ordered_json>> calls_;
};

// The HTTP list service: JSON documents served by path, requests counted.
class FakeListService {
public:
    void serve(const std::string& path, const ordered_json& document, int status = 200) {
        server_.set(path, status, document.dump());
    }
    void serve_text(const std::string& path, const std::string& body, int status = 200) {
        server_.set(path, status, body);
    }
    int hits(const std::string& path) const { return server_.hits(path); }
    std::string origin() const { return server_.origin(); }

private:
    LocalServer server_;
};

// Seconds that move only when the test says so.
class FakeClock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : seconds_(start) {}
    double operator()() const { return seconds_.load(); }
    void set(double seconds) { seconds_.store(seconds); }
    void advance(double seconds) { seconds_.store(seconds_.load() + seconds); }
    std::function<double()> fn() {
        return [this] { return (*this)(); };
    }

private:
    std::atomic<double> seconds_;
};

// A logger whose lines ("<level> <text>") the test can read.
class CapturedLog {
public:
    CapturedLog()
        : logger_(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_))) {
        logger_->set_pattern("%l %v");
        logger_->set_level(spdlog::level::trace);
    }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    std::string text() const {
        logger_->flush();
        return stream_.str();
    }
    int count(const std::string& needle) const {
        const std::string all = text();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> logger_;
};

// A private folder for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-client-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace qv::test
