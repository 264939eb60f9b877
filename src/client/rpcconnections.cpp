#include "client/rpcconnections.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <system_error>

#include "common/encoding.h"
#include "common/json.h"
#include "common/platform.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<double> g_ltimeout{45.0};

// Largest receive that one call asks for.
constexpr std::size_t kChunk = 2048;

// A failure of one socket operation, with the system's text. Kept apart from other errors
// so that each step can decide what to close, retry or report.
class SocketFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string errno_text(int err) { return std::system_category().message(err); }

void require_timeout(double seconds) {
    if (!(seconds >= 0) || std::isinf(seconds)) throw ValueError("Time limit must be a non-negative number of seconds");
}

Clock::time_point deadline_after(double seconds) {
    // Beyond about thirty years the limit is as good as none.
    const double capped = std::min(seconds, 1e9);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// Waits until the socket is ready for `events`; false when the deadline passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, events, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max())));
        if (rc > 0) return true;
        if (rc == 0) {
            if (Clock::now() >= deadline) return false;
            continue;  // the millisecond rounding woke us a little early
        }
        if (errno != EINTR) throw SocketFailure(errno_text(errno));
    }
}

void send_all(int fd, std::string_view bytes, double timeout) {
    const auto deadline = deadline_after(timeout);
    while (!bytes.empty()) {
        const ssize_t n = send_nosignal(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketFailure(errno_text(errno));
        if (!wait_for(fd, POLLOUT, deadline)) throw SocketFailure("timed out");
    }
}

// One receive of at most `max` bytes into `buf`: the count (0 when the peer closed), or
// nullopt when nothing arrived within `timeout` seconds. `wait_first` when the bytes are
// not expected yet (a reply's header): it saves a receive that would find nothing.
std::optional<std::size_t> recv_some(int fd, char* buf, std::size_t max, double timeout, bool wait_first = false) {
    std::optional<Clock::time_point> deadline;
    if (wait_first) {
        deadline = deadline_after(timeout);
        if (!wait_for(fd, POLLIN, *deadline)) return std::nullopt;
    }
    for (;;) {
        const ssize_t n = ::recv(fd, buf, max, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketFailure(errno_text(errno));
        if (!deadline) deadline = deadline_after(timeout);
        if (!wait_for(fd, POLLIN, *deadline)) return std::nullopt;
    }
}

// The rest of a frame part whose first bytes have arrived: a missing byte is a failure.
void recv_exact(int fd, std::string& into, std::size_t total, double timeout) {
    while (into.size() < total) {
        const std::size_t have = into.size();
        const std::size_t want = std::min(total - have, kChunk);
        into.resize(have + want);
        const auto n = recv_some(fd, into.data() + have, want, timeout);
        into.resize(have + n.value_or(0));
        if (!n) throw SocketFailure("timed out");
        if (*n == 0) throw SocketFailure("Socket EOF2");
    }
}

struct AddrInfoFree {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

int connect_one(const addrinfo& ai, double timeout) {
    const int fd = open_socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol, true);
    if (fd < 0) throw SocketFailure(errno_text(errno));
    try {
        if (::connect(fd, ai.ai_addr, ai.ai_addrlen) < 0) {
            if (errno != EINPROGRESS && errno != EINTR) throw SocketFailure(errno_text(errno));
            if (!wait_for(fd, POLLOUT, deadline_after(timeout))) throw SocketFailure("timed out");
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err != 0) throw SocketFailure(errno_text(err));
        }
        // Commands go out as several small frames back to back; without this the second
        // one waits for the acknowledgement of the first.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// A connected IPv4 TCP socket (non-blocking: every wait has an explicit limit).
int connect_ipv4(const std::string& host, int port, double timeout) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw SocketFailure(rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc));
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    std::string last_error = "no address";
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        try {
            return connect_one(*ai, timeout);
        } catch (const SocketFailure& e) {
            last_error = e.what();
        }
    }
    throw SocketFailure(last_error);
}

int parse_port(std::string_view text) {
    int port = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        throw ValueError("Invalid port '" + std::string(text) + "'");
    return port;
}

// The header's number: decimal digits with white space around them and an optional sign.
std::optional<long long> parse_header(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Bytes as they are where printable, else \xNN: for console dumps of raw frames.
std::string printable(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

void trace(const std::string& line) { std::cout << (line + "\n") << std::flush; }

}  // namespace

double ltimeout() { return g_ltimeout.load(); }

void set_ltimeout(double seconds) {
    if (!(seconds > 0) || std::isinf(seconds)) throw ValueError("LTIMEOUT must be a positive number of seconds");
    g_ltimeout.store(seconds);
}

std::string frame(const nlohmann::ordered_json& data, int slen) {
    const std::string body = json_dumps(data);
    const std::string length = std::to_string(body.size());
    if (slen <= 0 || length.size() > static_cast<std::size_t>(slen))
        throw ValueError("A body of " + length + " bytes does not fit a " + std::to_string(slen) + "-byte header");
    return std::string(static_cast<std::size_t>(slen) - length.size(), '0') + length + body;
}

Connection::Connection(const std::string& ipport, bool verbose, bool raw) : verbose(verbose), raw(raw) {
    const auto colon = ipport.find(':');
    if (colon == std::string::npos || ipport.find(':', colon + 1) != std::string::npos)
        throw ValueError("Server address must be host:port, got '" + ipport + "'");
    host_ = ipport.substr(0, colon);
    port_ = parse_port(std::string_view(ipport).substr(colon + 1));
    check_connection();
}

Connection::Connection(const std::string& host, int port, bool verbose, bool raw)
    : verbose(verbose), raw(raw), host_(host), port_(port) {
    if (port < 0 || port > 65535) throw ValueError("Invalid port '" + std::to_string(port) + "'");
    check_connection();
}

Connection::~Connection() { close(); }

void Connection::close() {
    const int fd = sdef_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void Connection::check_connection() {
    if (connected()) return;
    if (verbose) trace("Connecting to " + ipport());
    try {
        sdef_.store(connect_ipv4(host_, port_, ltimeout()));
    } catch (const SocketFailure& e) {
        close();
        throw ConnectionError(std::string("Connections: ") + e.what());
    }
}

void Connection::send_bytes(const std::string& bytes) {
    const int fd = sdef_.load();
    if (fd < 0) throw SocketFailure("not connected");
    send_all(fd, bytes, ltimeout());
}

bool Connection::send_frame(const std::string& bytes, const nlohmann::ordered_json& data, bool retry) {
    check_connection();
    try {
        send_bytes(bytes);
        if (raw) trace("sending raw:\n" + printable(bytes));
        if (verbose) trace("send " + json_dumps(data));
        return true;
    } catch (const SocketFailure& e) {
        close();
        if (!retry) {
            if (verbose) trace(std::string("Send failed (") + e.what() + "), not retrying.");
            return false;
        }
        if (verbose) trace(std::string("Send failed (") + e.what() + "), trying to reconnect");
    }
    check_connection();
    try {
        send_bytes(bytes);
        return true;
    } catch (const SocketFailure& e) {
        close();
        throw ConnectionError(std::string("Connections: ") + e.what());
    }
}

bool Connection::_send(const nlohmann::ordered_json& data, int slen, bool retry) {
    return send_frame(frame(data, slen), data, retry);
}

nlohmann::ordered_json Connection::_receive(int slen, double timeout) {
    require_timeout(timeout);
    if (slen <= 0) throw ValueError("Header length must be positive");
    check_connection();
    const int fd = sdef_.load();
    if (raw) trace("getting raw:");

    std::string header(static_cast<std::size_t>(slen), '\0');
    std::optional<std::size_t> first;
    try {
        first = recv_some(fd, header.data(), header.size(), timeout, true);
    } catch (const SocketFailure& e) {
        close();
        throw ConnectionError(std::string("Connections: ") + e.what());
    }
    if (!first) {
        close();
        return "";
    }
    if (*first == 0) {
        close();
        throw ConnectionError("Socket EOF");
    }
    header.resize(*first);

    std::string body;
    try {
        // TCP may split even the 10 header bytes: a header is read whole before it is
        // parsed, or its last digits would be taken for the body.
        recv_exact(fd, header, static_cast<std::size_t>(slen), timeout);
        const auto length = parse_header(header);
        if (!length) {
            // The stream cannot be resynchronised after a bad header.
            close();
            throw ConnectionError("Invalid frame header '" + printable(header) + "'");
        }
        const auto total = static_cast<std::size_t>(std::max<long long>(*length, 0));
        body.reserve(std::min<std::size_t>(total, std::size_t{1} << 20));
        recv_exact(fd, body, total, timeout);
        if (raw) trace(printable(header) + printable(body));
        if (!is_valid_utf8(body)) {
            close();
            throw ConnectionError("Connections: reply is not valid UTF-8");
        }
        return nlohmann::ordered_json::parse(body);
    } catch (const SocketFailure& e) {
        close();
        throw ConnectionError(std::string("Connections: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        close();
        throw ConnectionError(std::string("Connections: ") + e.what());
    }
}

nlohmann::ordered_json Connection::command(const std::string& command,
                                           const std::optional<nlohmann::ordered_json>& options, double timeout) {
    require_timeout(timeout);
    if (options && !options->is_array() && !options->is_null()) throw ValueError("Command options must be a list");
    // Everything is framed before anything is sent: a value that cannot be written as
    // JSON is refused without touching the connection.
    const nlohmann::ordered_json name = command;
    const std::string name_frame = frame(name);
    std::vector<std::pair<std::string, const nlohmann::ordered_json*>> option_frames;
    if (options && options->is_array())
        for (const auto& option : *options) option_frames.emplace_back(frame(option), &option);

    const std::lock_guard lock(command_lock_);
    const auto attempt = [&] {
        send_frame(name_frame, name, true);
        // A lost option leaves the socket closed; the next step reconnects.
        for (const auto& [bytes, option] : option_frames) send_frame(bytes, *option, false);
        return _receive(SLEN, timeout);
    };
    try {
        return attempt();
    } catch (const std::exception& e) {
        if (verbose) trace(std::string("Error <") + e.what() + "> sending command, trying to reconnect.");
    }
    close();
    check_connection();
    return attempt();
}

}  // namespace qv
