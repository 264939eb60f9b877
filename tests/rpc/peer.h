#pragma once
// A scripted wallet-server peer on 127.0.0.1 (a free port) for byte-level tests of the
// client side of the wire protocol. Connections are served one after another, each by
// the test's script; a script that waits never outlives the Peer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qv::test {

class Peer {
public:
    class Conn {
    public:
        Conn(int fd, int stop_fd, int index) : fd_(fd), stop_fd_(stop_fd), index(index) {}

        // Exactly n bytes, or nullopt when the client closes (or the peer stops) first.
        std::optional<std::string> read(std::size_t n) {
            std::string out;
            while (out.size() < n) {
                if (!wait_readable()) return std::nullopt;
                char buf[4096];
                const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
                if (got <= 0) return std::nullopt;
                out.append(buf, static_cast<std::size_t>(got));
            }
            return out;
        }
        // One whole frame, header included.
        std::optional<std::string> read_frame() {
            auto header = read(10);
            if (!header) return std::nullopt;
            auto body = read(static_cast<std::size_t>(std::stoul(*header)));
            if (!body) return std::nullopt;
            return *header + *body;
        }
        void write(const std::string& bytes) {
            ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
        // Waits until the client closes or the peer stops.
        void hold() {
            while (read(1)) {
            }
        }

    private:
        bool wait_readable() {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
        }
        int fd_;
        int stop_fd_;

    public:
        const int index;  // 0 for the first connection
    };

    using Script = std::function<void(Conn&)>;

    explicit Peer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("Peer: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe(stop_) != 0) throw std::runtime_error("Peer: pipe");
        thread_ = std::thread([this] { serve(); });
    }

    ~Peer() {
        const char one = 1;
        [[maybe_unused]] auto n = ::write(stop_[1], &one, 1);
        thread_.join();
        for (const int fd : {listen_fd_, stop_[0], stop_[1]}) ::close(fd);
    }

    int port() const { return port_; }
    std::string ipport() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return accepted_.load(); }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) return;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            Conn conn(fd, stop_[0], accepted_++);
            script_(conn);
            ::close(fd);
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace qv::test
