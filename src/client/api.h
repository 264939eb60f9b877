#pragma once
// Finding wallet servers: the list service (a primary and a backup HTTP endpoint serving
// a JSON list of wallet servers), a local node on the node port, and, when neither list
// answers, the benchmark of the servers the caller knows.
//
// Server-list document: a JSON array of objects with "active" (bool), "version" (text,
// optional, "0" when absent), "clients", "total_slots", "ip", "port" (number or text)
// and "height".
//
// Server map: {"ip", "port", "load", "height"}; "load" is the percentage
// (clients + 1) * 100 / (total_slots + 2) without decimals, or "N/A" (with height "N/A")
// for servers that do not come from the list service.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/lwbench.h"

namespace spdlog {
class logger;
}

namespace qv {

// Time-outs of each list request, in seconds.
constexpr double API_CONNECT_TIMEOUT = 1.5;
constexpr double API_READ_TIMEOUT = 2.5;
// Paths of the list documents on the two endpoints.
constexpr std::string_view kPrimaryListPath = "/servers/wallet/legacy.json";
constexpr std::string_view kBackupListPath = "/api/legacy.json";
// Pause before discovery starts again when no listed server passed the filter.
constexpr std::chrono::milliseconds kDiscoveryRetryPause{10000};
// Rounds of one discovery: a background thread may wait for servers to come back; a
// page request must not be held longer than one round.
constexpr int kBackgroundDiscoveryRounds = 3;
constexpr int kPageDiscoveryRounds = 1;

struct ServerListSettings {
    // Origins of the list endpoints, "http://host[:port]" or "https://host[:port]" (https
    // certificates are verified); the document paths above are appended. An empty
    // origin is not configured and is skipped.
    std::string primary_list_url;
    std::string backup_list_url;
    BenchmarkSettings benchmark;  // also gives the node port of the local-node short-cut
    std::chrono::milliseconds retry_pause = kDiscoveryRetryPause;
    // Waits between rounds; std::this_thread::sleep_for when empty (tests inject one).
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Whether a JSON value counts as present: null, false, 0, and an empty text, list or map
// do not (a wallet server sends these for "nothing").
bool json_truthy(const nlohmann::ordered_json& value);

// Loose version order: each text is cut into runs of digits and runs of letters (other
// characters only separate); digit runs compare as numbers, letter runs as text, a
// number sorts before a letter run, and a version that runs out first is the smaller.
// So "0.1.10" is above "0.1.5".
int loose_version_compare(std::string_view a, std::string_view b);

// The load percentage of a listed server, rounded half to even: 0 clients of 0 slots
// give "50".
std::string server_load_text(double clients, double total_slots);

// "ip:port" of a server map (a text port as it is, a number in decimal).
std::string server_map_address(const nlohmann::ordered_json& server);

// GETs a list document with the request time-outs: the parsed body on status 200,
// nullopt for any other status. Throws when the request fails or the body is not JSON.
std::optional<nlohmann::ordered_json> fetch_server_list(const std::string& origin, std::string_view path);

// The known wallet servers, best first: the local node alone when light_ip_list names
// 127.0.0.1 on the node port (or bare) and it accepts connections; else the active
// servers of at least `minver` from the list service, least loaded first; else, when no
// list could be had, the benchmark of light_ip_list. As server maps when as_dict, else as
// server addresses. When a list was had but no server passed, discovery pauses and starts
// again, for at most `rounds` rounds; after the last one the result is empty. A list
// entry without the fields above fails the discovery with ValueError.
nlohmann::ordered_json get_wallet_servers_legacy(const std::vector<std::string>& light_ip_list = {},
                                                 std::shared_ptr<spdlog::logger> app_log = nullptr,
                                                 const std::string& minver = "0", bool as_dict = false,
                                                 const ServerListSettings& settings = {},
                                                 int rounds = kPageDiscoveryRounds);

}  // namespace qv
