/*
 * Finds wallet servers in rounds. Each round first tries the local node, then asks the primary and
 * backup list endpoints through fetch_server_list, and falls back to timing the caller's addresses
 * when no list arrives. A received list is filtered on json_truthy of "active" and on
 * loose_version_compare against minver, checked field by field, and ranked by (clients + 1) /
 * (total_slots + 2). The ranked entries become server maps or "ip:port" texts. Only an empty
 * ranking after a received list leads to a pause and another round.
 */
#include "client/api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/errors.h"

namespace qv {
namespace {

using ordered_json = nlohmann::ordered_json;

// One piece of a loose version: a number (its digits without leading zeros) or letters.
struct VersionPiece {
    // For a digit run, text has its leading zeros removed, so "007" and "7" give equal pieces.
    bool number;
    // Points into the text given to version_pieces, so pieces must not outlive that text.
    std::string_view text;
};

std::vector<VersionPiece> version_pieces(std::string_view version) {
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    std::vector<VersionPiece> pieces;
    std::size_t i = 0;
    while (i < version.size()) {
        const bool is_digit = digit(version[i]);
        // Characters that are neither digits nor letters only end a run and give no piece. For
        // example, "1.0rc2" gives number "1", number "" (zero), letters "rc" and number "2".
        if (!is_digit && !letter(version[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < version.size() && (is_digit ? digit(version[end]) : letter(version[end]))) ++end;
        std::string_view run = version.substr(i, end - i);
        if (is_digit) {
            const auto first = run.find_first_not_of('0');
            // An all-zero run becomes empty text, so zero is shorter than, and below, any nonzero
            // number.
            run = first == std::string_view::npos ? std::string_view{} : run.substr(first);
        }
        pieces.push_back({is_digit, run});
        i = end;
    }
    return pieces;
}

int compare_pieces(const VersionPiece& a, const VersionPiece& b) {
    // A number sorts before letters: "1.0.1" against "1.0.a" compares "1" with "a" and gives -1.
    if (a.number != b.number) return a.number ? -1 : 1;
    // Without leading zeros, a longer digit run is the larger number, so "10" beats "9" on length
    // alone. Equal lengths fall back to character order, which matches numeric order. Nothing is
    // converted, so long runs cannot overflow.
    if (a.number && a.text.size() != b.text.size()) return a.text.size() < b.text.size() ? -1 : 1;
    const int order = a.text.compare(b.text);
    return (order > 0) - (order < 0);
}

// Splits seconds into the seconds and microseconds that cpp-httplib takes.
std::pair<time_t, time_t> sec_usec(double seconds) {
    // Truncates toward zero: 1.5 seconds gives {1, 500000}.
    const auto whole = static_cast<time_t>(seconds);
    return {whole, static_cast<time_t>((seconds - static_cast<double>(whole)) * 1e6)};
}

const ordered_json& entry_field(const ordered_json& entry, const char* name) {
    if (!entry.is_object() || !entry.contains(name))
        throw ValueError(std::string("Server list entry lacks \"") + name + "\"");
    // const operator[] is used only after contains has confirmed the key, which that operator
    // requires.
    return entry[name];
}

double entry_count(const ordered_json& entry, const char* name) {
    const ordered_json& value = entry_field(entry, name);
    // a negative count would make the load meaningless (or divide by zero)
    if (!value.is_number() || value.get<double>() < 0)
        throw ValueError(std::string("Server list entry has an invalid \"") + name + "\"");
    return value.get<double>();
}

std::string entry_version(const ordered_json& entry) {
    // A missing version counts as "0", which passes the default minver "0". A non-text version is
    // compared as its JSON text, so the number 2 becomes "2".
    if (!entry.is_object() || !entry.contains("version")) return "0";
    const ordered_json& version = entry["version"];
    return version.is_string() ? version.get<std::string>() : version.dump();
}

// The list from the list service: the primary endpoint, or the backup one when the primary
// request failed; empty when neither gave one.
ordered_json fetch_lists(const ServerListSettings& settings, spdlog::logger& log) {
    // An empty origin is skipped without a warning.
    if (!settings.primary_list_url.empty()) {
        try {
            // A non-200 status gives an empty array here instead of moving on to the backup
            // endpoint; only an exception falls through to it.
            return fetch_server_list(settings.primary_list_url, kPrimaryListPath).value_or(ordered_json::array());
        } catch (const std::exception& e) {
            log.warn("Error {} getting Server list from primary API, trying backup URL", e.what());
        }
    }
    if (!settings.backup_list_url.empty()) {
        try {
            return fetch_server_list(settings.backup_list_url, kBackupListPath).value_or(ordered_json::array());
        } catch (const std::exception& e) {
            log.warn("Error {} getting Server list from backup API, using lwbench instead", e.what());
        }
    }
    // The caller reads an empty array as "no list" and benchmarks instead.
    return ordered_json::array();
}

ordered_json unlisted_server_map(const std::string& ip, int port) {
    return ordered_json{{"ip", ip}, {"port", port}, {"load", "N/A"}, {"height", "N/A"}};
}

// Server addresses without list data, as addresses or as server maps.
ordered_json unlisted_servers(const std::vector<std::string>& addresses, bool as_dict, int default_port) {
    ordered_json result = ordered_json::array();
    for (const std::string& address : addresses) {
        if (!as_dict) {
            // Without as_dict, addresses pass through unparsed, so malformed ones are kept.
            result.push_back(address);
            continue;
        }
        try {
            // A ValueError drops only this address; the rest are still mapped.
            const auto [ip, port] = convert_ip_port(address, default_port);
            result.push_back(unlisted_server_map(ip, port));
        } catch (const ValueError&) {
            // a malformed address has no map; the benchmark has logged it already
        }
    }
    return result;
}

bool names_local_node(const std::vector<std::string>& addresses, int node_port) {
    const std::string local = "127.0.0.1:" + std::to_string(node_port);
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& a) { return a == local || a == "127.0.0.1"; });
}

struct ListedServer {
    // Points into the list given to usable_servers, which must outlive the result.
    const ordered_json* entry;
    double load;
};

// The active servers of at least minver, least loaded first (stable).
std::vector<ListedServer> usable_servers(const ordered_json& list, const std::string& minver) {
    std::vector<ListedServer> kept;
    for (const ordered_json& entry : list) {
        // A missing "active" throws and fails the whole discovery. Later fields are checked only
        // for entries that passed the activity and version tests.
        if (!json_truthy(entry_field(entry, "active"))) continue;
        // Entries below minver are skipped silently: "0.9" against "1.0" compares 0 with 1 and is
        // dropped.
        if (loose_version_compare(entry_version(entry), minver) < 0) continue;
        const double clients = entry_count(entry, "clients");
        const double slots = entry_count(entry, "total_slots");
        if (!entry_field(entry, "ip").is_string()) throw ValueError("Server list entry has an invalid \"ip\"");
        const ordered_json& port = entry_field(entry, "port");
        if (!port.is_string() && !port.is_number_integer())
            throw ValueError("Server list entry has an invalid \"port\"");
        entry_field(entry, "height");  // required; shown as it is
        // Load as a fraction: 0 clients of 0 slots gives 0.5 and 3 of 8 gives 0.4, so the second
        // ranks first. With non-negative counts, the +2 keeps the divisor positive.
        kept.push_back({&entry, (clients + 1) / (slots + 2)});
    }
    // A stable sort keeps the list's own order among servers of equal load.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ListedServer& a, const ListedServer& b) { return a.load < b.load; });
    return kept;
}

}  // namespace

bool json_truthy(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return value.get<bool>();
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        // Any nonzero number counts, negatives included; 0.0 does not.
        case ordered_json::value_t::number_float: return value.get<double>() != 0;
        case ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
        // Arrays and objects count only when non-empty.
        default: return !value.empty();
    }
}

int loose_version_compare(std::string_view a, std::string_view b) {
    const auto pa = version_pieces(a);
    const auto pb = version_pieces(b);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
        if (const int order = compare_pieces(pa[i], pb[i]); order != 0) return order;
    // When all shared pieces match, the longer list is larger: "1.0" has two pieces and "1.0.0"
    // three, so the result is -1.
    return (pa.size() > pb.size()) - (pa.size() < pb.size());
}

std::string server_load_text(double clients, double total_slots) {
    // printf rounds the exact binary value half to even
    char text[64];
    // Examples: 0 clients of 0 slots gives 100/2 = "50"; 0 of 6 gives 100/8 = 12.5, printed as
    // "12".
    std::snprintf(text, sizeof text, "%.0f", (clients + 1) * 100 / (total_slots + 2));
    return text;
}

std::string server_map_address(const ordered_json& server) {
    const ordered_json& port = server.at("port");
    // A numeric port is written by dump, so 8080 becomes "8080".
    return server.at("ip").get<std::string>() + ":" + (port.is_string() ? port.get<std::string>() : port.dump());
}

std::optional<ordered_json> fetch_server_list(const std::string& origin, std::string_view path) {
    // The scheme is checked before the client is built, so any other scheme fails with a message
    // that names the origin.
    if (!origin.starts_with("http://") && !origin.starts_with("https://"))
        throw ValueError("List endpoint '" + origin + "' is not an http or https origin");
    httplib::Client client(origin);
    if (!client.is_valid()) throw ValueError("List endpoint '" + origin + "' cannot be used");
    const auto [connect_sec, connect_usec] = sec_usec(API_CONNECT_TIMEOUT);
    const auto [read_sec, read_usec] = sec_usec(API_READ_TIMEOUT);
    client.set_connection_timeout(connect_sec, connect_usec);
    client.set_read_timeout(read_sec, read_usec);
    client.enable_server_certificate_verification(true);

    const auto response = client.Get(std::string(path));
    // A transport failure such as a refused connection or a time-out throws with httplib's error
    // text; fetch_lists catches it and tries the next endpoint.
    if (!response) throw RuntimeError(httplib::to_string(response.error()));
    if (response->status != 200) return std::nullopt;
    // parse throws on a body that is not JSON; a JSON value that is not an array is rejected on
    // the next line.
    ordered_json list = ordered_json::parse(response->body);
    if (!list.is_array()) throw ValueError("The server list is not a JSON array");
    return list;
}

ordered_json get_wallet_servers_legacy(const std::vector<std::string>& light_ip_list,
                                       std::shared_ptr<spdlog::logger> app_log, const std::string& minver,
                                       bool as_dict, const ServerListSettings& settings, int rounds) {
    if (!app_log) app_log = default_app_logger();
    const int node_port = settings.benchmark.node_port;
    for (int round = 1;; ++round) {
        // The local-node check runs again in each round, so a node that comes up during a pause is
        // found in the next round.
        if (names_local_node(light_ip_list, node_port)) {
            const std::string local = "127.0.0.1:" + std::to_string(node_port);
            // A reachable local node is returned alone, and no list is fetched.
            if (connectible(local, node_port)) {
                ordered_json server = as_dict ? unlisted_server_map("127.0.0.1", node_port) : ordered_json(local);
                return ordered_json::array({std::move(server)});
            }
        }

        const ordered_json list = fetch_lists(settings, *app_log);
        // With no list, the benchmark result is returned at once without retrying. The node port
        // serves as the default port for addresses that lack one.
        if (list.empty())
            return unlisted_servers(time_measure(light_ip_list, app_log, settings.benchmark), as_dict, node_port);

        const auto kept = usable_servers(list, minver);
        if (!kept.empty()) {
            ordered_json result = ordered_json::array();
            for (const ListedServer& server : kept) {
                const ordered_json& entry = *server.entry;
                // Fields are copied as the list gave them. usable_servers has already checked
                // clients and total_slots, so get<double> here does not throw.
                ordered_json map{{"ip", entry["ip"]},
                                 {"port", entry["port"]},
                                 {"load", server_load_text(entry["clients"].get<double>(),
                                                           entry["total_slots"].get<double>())},
                                 {"height", entry["height"]}};
                if (as_dict)
                    result.push_back(std::move(map));
                else
                    result.push_back(server_map_address(map));
            }
            return result;
        }

        app_log->warn("No connectible server... let try again in a few sec");
        // With the default of one round, an empty result returns without any pause. Three rounds
        // allow at most two pauses, and a count of zero or less acts like one.
        if (round >= rounds) return ordered_json::array();
        // An injected sleep takes precedence over the real one.
        if (settings.sleep)
            settings.sleep(settings.retry_pause);
        else
            std::this_thread::sleep_for(settings.retry_pause);
    }
}

}  // namespace qv
