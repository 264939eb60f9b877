#pragma once
// Measuring wallet servers directly: the TCP reachability probe, the split of a server
// address into host and port, and the benchmark that orders known servers by how fast
// they answer over the wire protocol.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qv {

// The port of a normal node; also the port of an address that names none.
constexpr int DEFAULT_PORT = 5658;
// Connect limit of connectible(), in seconds.
constexpr double kProbeTimeout = 3.0;
// Connect and send limit of the wire layer from the first benchmark on, in seconds.
constexpr double kBenchmarkWireTimeout = 3.0;
// A benchmarked server more than this many blocks below the best goes to the end.
constexpr double kLagThreshold = 5;

// The application logger ("quarvel"), made on first use when the application has not
// registered one. Discovery and the client log here when they are given no logger.
std::shared_ptr<spdlog::logger> default_app_logger();

// "host:port" split into host and port, or (ip, some_port) when the text has no colon.
// ValueError for more than one colon or a port that is not a decimal number from 1 to
// 65535.
std::pair<std::string, int> convert_ip_port(const std::string& ip, int some_port = DEFAULT_PORT);

// True when a TCP connection to the server opens within kProbeTimeout seconds; nothing is
// sent and the connection is closed again. A failure is printed on standard output.
bool connectible(const std::string& ipport, int default_port = DEFAULT_PORT);

struct BenchmarkSettings {
    // Servers on this port are normal nodes: their answer time counts five times. It is
    // also the port of an address that names none.
    int node_port = DEFAULT_PORT;
    // Seconds on a monotonic clock; the steady clock when empty (tests inject one).
    std::function<double()> stopwatch;
};

// The given server addresses ordered by answer time ("statusget", plus "wstatusget" for
// wallet servers, with the penalties for normal nodes and loaded servers), ties by
// address text, followed by the servers more than kLagThreshold blocks below the best
// height in the given order. Servers that cannot be measured stay in the list with time
// 0 and height 0. Sets the wire layer's LTIMEOUT to kBenchmarkWireTimeout for the rest
// of the process.
std::vector<std::string> time_measure(const std::vector<std::string>& light_ip_list,
                                      std::shared_ptr<spdlog::logger> app_log = nullptr,
                                      const BenchmarkSettings& settings = {});

}  // namespace qv
