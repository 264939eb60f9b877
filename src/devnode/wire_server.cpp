#include "devnode/wire_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <iostream>
#include <system_error>

#include "client/rpcconnections.h"
#include "common/platform.h"

namespace qv::devnode {
namespace {

using Json = nlohmann::ordered_json;

// Frames larger than this end the connection: no wallet command comes near it.
constexpr std::size_t kMaxFrame = 8u << 20;
// How long the options that follow an unknown command's name are waited for.
constexpr std::chrono::milliseconds kUnknownOptionWait{100};

class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string errno_text(int err) { return std::system_category().message(err); }

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send_nosignal(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Buffered reading of a client's frames.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    // The next frame's value; nullopt when the client closed between frames.
    std::optional<Json> next() {
        if (!ensure(SLEN)) {
            if (buffered() > 0) throw FrameError("connection closed inside a frame header");
            return std::nullopt;
        }
        const std::size_t length = body_length(std::string_view(buf_).substr(pos_, SLEN));
        if (!ensure(SLEN + length)) throw FrameError("connection closed inside a frame body");
        const std::string_view body = std::string_view(buf_).substr(pos_ + SLEN, length);
        pos_ += SLEN + length;
        Json value = Json::parse(body, nullptr, false);
        if (value.is_discarded()) throw FrameError("a frame body is not JSON");
        return value;
    }

    // True when more bytes are buffered or arrive within `wait`.
    bool more_within(std::chrono::milliseconds wait) const {
        if (buffered() > 0) return true;
        pollfd pfd{fd_, POLLIN, 0};
        return ::poll(&pfd, 1, static_cast<int>(wait.count())) > 0;
    }

private:
    std::size_t buffered() const { return buf_.size() - pos_; }

    static std::size_t body_length(std::string_view header) {
        while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
        while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), length);
        if (header.empty() || ec != std::errc() || end != header.data() + header.size())
            throw FrameError("a frame header is not a number");
        if (length > kMaxFrame) throw FrameError("a frame is too large");
        return length;
    }

    // Reads until `count` bytes are buffered; false when the client closed first.
    bool ensure(std::size_t count) {
        if (pos_ > 0 && buffered() < count) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        while (buffered() < count) {
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FrameError(errno_text(errno));
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
};

int listen_on(const std::string& host, int port, int& bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw RuntimeError("Cannot listen on " + host + ": " + ::gai_strerror(rc));
    const int fd = open_socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const int one = 1;
    const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                    ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
    const int err = errno;
    ::freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        throw RuntimeError("Cannot listen on " + host + ":" + std::to_string(port) + ": " + errno_text(err));
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

WireServer::WireServer(const std::string& host, int port, Ledger& ledger, NodeState& state, FaultPlan& faults)
    : ledger_(ledger), state_(state), faults_(faults) {
    listen_fd_ = listen_on(host, port, port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw RuntimeError("Cannot create a pipe: " + errno_text(errno));
    }
}

WireServer::~WireServer() {
    stop();
    for (const int fd : {listen_fd_, wake_[0], wake_[1]}) ::close(fd);
}

void WireServer::start() { acceptor_ = std::thread([this] { accept_loop(); }); }

void WireServer::stop() {
    if (stopping_.exchange(true)) return;
    {
        // Taking the lock orders the flag before any waiter's next look at it.
        const std::lock_guard lock(mutex_);
    }
    stopped_.notify_all();
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &wake, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Client>> all;
    {
        const std::lock_guard lock(mutex_);
        for (auto& client : clients_) ::shutdown(client->fd, SHUT_RDWR);
        all.splice(all.end(), clients_);
    }
    for (auto& client : all) {
        client->thread.join();
        ::close(client->fd);
    }
}

void WireServer::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int rc = ::poll(fds, 2, 1000);
        if (stopping_) break;
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) accept_one();
        reap_finished();
    }
}

void WireServer::accept_one() {
    const int fd = accept_socket(listen_fd_);
    if (fd < 0) {
        // Out of descriptors: give the running clients a moment to end.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    if (state_.clients.load() >= state_.max_clients) {
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++state_.clients;
    const std::lock_guard lock(mutex_);
    auto& client = *clients_.emplace_back(std::make_unique<Client>());
    client.fd = fd;
    client.thread = std::thread([this, &client] { serve(client); });
}

void WireServer::reap_finished() {
    const std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void WireServer::serve(Client& client) {
    FrameReader reader(client.fd);
    try {
        while (auto name_value = reader.next()) {
            const std::string name = name_value->is_string() ? name_value->get<std::string>() : name_value->dump();
            Json reply;
            if (const auto arity = command_arity(name)) {
                std::vector<Json> options;
                while (options.size() < *arity) {
                    auto option = reader.next();
                    if (!option) throw FrameError("connection closed before the options of " + name);
                    options.push_back(std::move(*option));
                }
                try {
                    reply = run_command(name, options, ledger_, state_);
                } catch (const std::exception& e) {
                    std::cerr << "quarvel-devnode: " << name << " failed: " << e.what() << std::endl;
                    reply = error_reply("Internal error");
                }
            } else {
                // The number of options of an unknown command is not known: the frames
                // that follow its name at once are read and dropped, so that none of them
                // is taken for the next command.
                while (reader.more_within(kUnknownOptionWait) && reader.next()) {
                }
                reply = error_reply("Unknown command '" + name + "'");
            }
            if (!respond(client.fd, name, reply)) break;
        }
    } catch (const FrameError&) {
        // A client that breaks the framing is dropped; the stream cannot be trusted.
    }
    // The descriptor stays allocated until the thread is reaped, so stop() never
    // shuts down a number that another connection has taken.
    ::shutdown(client.fd, SHUT_RDWR);
    --state_.clients;
    client.finished = true;
}

bool WireServer::pause(double seconds) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

bool WireServer::respond(int fd, const std::string& command, const Json& reply) {
    std::string bytes = frame(reply);
    const auto fault = faults_.take(command);
    if (!fault) return send_all(fd, bytes);
    switch (fault->kind) {
        case FaultKind::Late:
            return pause(fault->seconds) && send_all(fd, bytes);
        case FaultKind::Close:
            return false;
        case FaultKind::BadHeader:
            bytes.replace(0, SLEN, "not-a-len!");
            return send_all(fd, bytes);
        case FaultKind::Trickle:
            for (const char& byte : bytes)
                if (!send_all(fd, std::string_view(&byte, 1)) || !pause(fault->seconds)) return false;
            return true;
        case FaultKind::EofBody:
            send_all(fd, std::string_view(bytes).substr(0, SLEN + (bytes.size() - SLEN) / 2));
            return false;
        case FaultKind::BadJson:
            return send_all(fd, "0000000009{not json");
    }
    return false;
}

}  // namespace qv::devnode
