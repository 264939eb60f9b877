#include "client/lwbench.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iostream>
#include <mutex>
#include <numeric>
#include <system_error>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "client/rpcconnections.h"
#include "common/errors.h"
#include "common/platform.h"

namespace qv {
namespace {

using ordered_json = nlohmann::ordered_json;

int parse_port(const std::string& address, std::string_view text) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        throw ValueError("Invalid port in server address '" + address + "'");
    return port;
}

// A file descriptor closed when it goes out of scope.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errno_text(int err) { return std::system_category().message(err); }

// Opens (and closes) one IPv4 TCP connection, as the wire layer would make it; throws
// RuntimeError with the system's text when that fails or takes longer than the limit.
void probe_tcp(const std::string& host, int port, double timeout) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw RuntimeError(rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    const Socket sock(open_socket(found->ai_family, found->ai_socktype, 0, true));
    if (sock.get() < 0) throw RuntimeError(errno_text(errno));
    if (::connect(sock.get(), found->ai_addr, found->ai_addrlen) == 0) return;
    if (errno != EINPROGRESS) throw RuntimeError(errno_text(errno));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{sock.get(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) throw RuntimeError(errno_text(errno));
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) throw RuntimeError("timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) throw RuntimeError(errno_text(err));
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Element 7 of element 8 of a "statusget" reply: the node's block height.
double height_of(const ordered_json& status) {
    if (!status.is_array() || status.size() <= 8 || !status[8].is_array() || status[8].size() <= 7 ||
        !status[8][7].is_number())
        throw ValueError("statusget reply without a block height");
    return status[8][7].get<double>();
}

struct Measurement {
    double time = 0;
    double height = 0;
};

// One benchmark of one server; throws when the server cannot be measured.
Measurement measure(const std::string& ip, int port, spdlog::logger& log, const BenchmarkSettings& settings) {
    const auto now = settings.stopwatch ? settings.stopwatch : steady_seconds;
    Connection connection(ip, port);  // connected before the clock starts
    Measurement result;
    if (port == settings.node_port) {
        const double start = now();
        const ordered_json status = connection.command("statusget");
        result.time = (now() - start) * 5;
        result.height = height_of(status);
        log.warn("Result for {}:{}, a normal node, penalty-factor *5 (real result time/5): {}", ip, port,
                 result.time);
        return result;
    }
    const double start = now();
    const ordered_json status = connection.command("statusget");
    const ordered_json wstatus = connection.command("wstatusget");
    result.time = now() - start;
    result.height = height_of(status);
    if (!wstatus.is_object() || !wstatus.contains("clients") || !wstatus["clients"].is_number())
        throw ValueError("wstatusget reply without a client count");
    const double clients = wstatus["clients"].get<double>();
    if (clients > 300) {
        result.time += clients / 1000;
        log.info("Result for {}:{}, modified due to high client load: {}", ip, port, result.time);
    } else if (clients > 150) {
        result.time += clients / 10000;
        log.info("Result for {}:{}, modified due to client load: {}", ip, port, result.time);
    } else {
        log.info("Result for {}:{}, low load - unmodified: {}", ip, port, result.time);
    }
    return result;
}

}  // namespace

std::shared_ptr<spdlog::logger> default_app_logger() {
    static std::mutex creating;
    const std::lock_guard lock(creating);
    if (auto logger = spdlog::get("quarvel")) return logger;
    return spdlog::stderr_color_mt("quarvel");
}

std::pair<std::string, int> convert_ip_port(const std::string& ip, int some_port) {
    const auto colon = ip.find(':');
    if (colon == std::string::npos) return {ip, some_port};
    if (ip.find(':', colon + 1) != std::string::npos)
        throw ValueError("Server address '" + ip + "' has more than one colon");
    return {ip.substr(0, colon), parse_port(ip, std::string_view(ip).substr(colon + 1))};
}

bool connectible(const std::string& ipport, int default_port) {
    try {
        const auto [host, port] = convert_ip_port(ipport, default_port);
        probe_tcp(host, port, kProbeTimeout);
        return true;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return false;
    }
}

std::vector<std::string> time_measure(const std::vector<std::string>& light_ip_list,
                                      std::shared_ptr<spdlog::logger> app_log, const BenchmarkSettings& settings) {
    if (!app_log) app_log = default_app_logger();
    std::vector<Measurement> results(light_ip_list.size());
    set_ltimeout(kBenchmarkWireTimeout);

    for (std::size_t i = 0; i < light_ip_list.size(); ++i) {
        const std::string& address = light_ip_list[i];
        // For the log lines only: a malformed address is logged as it was given.
        const auto colon = address.find(':');
        std::string ip = address.substr(0, colon);
        std::string port = colon == std::string::npos ? std::to_string(settings.node_port) : address.substr(colon + 1);
        try {
            const auto [host, number] = convert_ip_port(address, settings.node_port);
            ip = host;
            port = std::to_string(number);
            app_log->info("Attempting to benchmark {}:{}", ip, port);
            results[i] = measure(host, number, *app_log, settings);
        } catch (const std::exception&) {
            app_log->warn("Cannot benchmark {}:{}", ip, port);
        }
    }

    std::vector<std::size_t> order(light_ip_list.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (results[a].time != results[b].time) return results[a].time < results[b].time;
        return light_ip_list[a] < light_ip_list[b];
    });

    double best_height = 0;
    for (const auto& r : results) best_height = std::max(best_height, r.height);
    const auto lagging = [&](std::size_t i) { return results[i].height < best_height - kLagThreshold; };

    std::vector<std::string> ordered;
    ordered.reserve(light_ip_list.size());
    for (const std::size_t i : order)
        if (!lagging(i)) ordered.push_back(light_ip_list[i]);
    for (std::size_t i = 0; i < light_ip_list.size(); ++i)
        if (lagging(i)) ordered.push_back(light_ip_list[i]);
    return ordered;
}

}  // namespace qv
