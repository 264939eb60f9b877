// Round trips of wallet commands to a quarvel-devnode on loopback, beside the same frames
// over a plain TCP echo: the floor under any client and server pair on this machine.
//
// Counters: p50_us and p99_us per round trip; items_per_second is commands per second
// over one connection; x_echo_p50 (devnode rows) is the median against the echo's median.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/rpcconnections.h"
#include "devnode.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::string kAddress = "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed";

Json options_of(const std::string& command) {
    return command == "balanceget" ? Json::array({kAddress}) : Json::array();
}

qv::test::DevNode& devnode() {
    static qv::test::DevNode node({"--fund", kAddress + "=100", "--block-interval", "3600"});
    return node;
}

// Echoes every byte back, one thread per connection.
class EchoServer {
public:
    EchoServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("echo: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] {
            for (int fd; (fd = ::accept(listen_fd_, nullptr, nullptr)) >= 0;) {
                set_nodelay(fd);
                echoes_.emplace_back([fd] {
                    char buf[65536];
                    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                        if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                    ::close(fd);
                });
            }
        });
    }
    ~EchoServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : echoes_) t.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }

    static void set_nodelay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::list<std::thread> echoes_;  // joined after their clients close
};

std::map<std::string, double>& echo_medians() {
    static std::map<std::string, double> medians;
    return medians;
}

double report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[micros.size() / 2];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
    return p50;
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The command's frames, written one send each as the client does, and read back whole.
void BM_Echo(benchmark::State& state, const std::string& command) {
    EchoServer server;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("echo: cannot connect");
        return;
    }
    EchoServer::set_nodelay(fd);
    std::vector<std::string> frames{qv::frame(command)};
    std::size_t total = frames[0].size();
    for (const auto& option : options_of(command)) total += frames.emplace_back(qv::frame(option)).size();

    std::vector<double> micros;
    std::string back(total, '\0');
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto& f : frames) ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        for (std::size_t got = 0; got < total;) {
            const ssize_t n = ::recv(fd, back.data() + got, total - got, 0);
            if (n <= 0) {
                state.SkipWithError("echo: connection lost");
                ::close(fd);
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        micros.push_back(micros_since(start));
    }
    ::close(fd);
    echo_medians()[command] = report(state, micros);
}

void BM_Devnode(benchmark::State& state, const std::string& command) {
    qv::Connection conn(devnode().ipport());
    const Json options = options_of(command);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(conn.command(command, options, 5));
        micros.push_back(micros_since(start));
    }
    const double p50 = report(state, micros);
    if (const auto echo = echo_medians().find(command); echo != echo_medians().end())
        state.counters["x_echo_p50"] = p50 / echo->second;
}

BENCHMARK_CAPTURE(BM_Echo, statusjson, std::string("statusjson"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, balanceget, std::string("balanceget"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Devnode, statusjson, std::string("statusjson"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Devnode, balanceget, std::string("balanceget"))->UseRealTime();

}  // namespace
