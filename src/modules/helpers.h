#pragma once
// Services beside the page handlers: the news of the home page (remote source, local
// fallback, cache), the two wallet-server lists of the network page, a cached HTTP
// getter and an asynchronous one for templates and crystals, and the chart colours.
//
// Every HTTPS request verifies the peer's certificate and host name against the system's
// trust store; there is no way to switch that off.
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api.h"
#include "modules/helpers_cache.h"

namespace qv {

// Limit of each connect and each read of get_api_10.
constexpr std::chrono::milliseconds kApiGetTimeout{5000};
// get_api_10 keeps this many answers for this long.
constexpr std::size_t kApiCacheEntries = 5;
constexpr std::chrono::seconds kApiCacheTtl{600};
// get_news keeps its list for this long.
constexpr std::chrono::seconds kNewsCacheTtl{600};
// Limits of async_get.
constexpr std::chrono::milliseconds kAsyncConnectTimeout{10000};
constexpr std::chrono::milliseconds kAsyncReadTimeout{30000};
// Oldest wallet-server version that the fallback list shows.
constexpr std::string_view kFallbackMinVersion = "0.1.5";

struct HelperSettings {
    // The base directory of the installation; its "news.json" is the local news.
    std::filesystem::path base_dir;
    // Full URL of the remote news document; empty: not configured, only local news.
    std::string news_url;
    // Origin ("https://host[:port]") of the fallback server list, the backup list endpoint
    // of discovery (its document path kBackupListPath is appended); empty: not configured.
    std::string fallback_list_url;
    // The list endpoints and benchmark of server discovery.
    ServerListSettings discovery;
};

// A news document (an array of items, or an object whose "items" is one) as the list of
// texts of its non-empty items, in order. Texts stay as they are; other items become
// their JSON text. Anything else gives an empty list.
std::vector<std::string> normalise_news(const nlohmann::ordered_json& document);

// The services that depend on the installation's settings. Each object has its own
// caches; the synchronous calls block for their network time.
class HelperServices {
public:
    explicit HelperServices(HelperSettings settings, SteadyClock clock = {});

    // The remote news when the endpoint answers with a non-empty list, else the local
    // news; kept for kNewsCacheTtl. A failed fetch is printed as "News fetch fallback: {}".
    std::vector<std::string> get_news();

    // One GET (kApiGetTimeout): on status 200 the parsed JSON body, or the body as a
    // text when !is_json; the empty text for any other status. Answers are cached by
    // (url, is_json); a failed request or a body that is not JSON throws and is not
    // cached.
    nlohmann::ordered_json get_api_10(const std::string& url, bool is_json = true);

    // Server maps from discovery, best first; empty (and a printed line) on failure.
    nlohmann::ordered_json get_active_wallet_servers() const;

    // Server maps of the fallback list endpoint: active servers of at least
    // kFallbackMinVersion, least loaded first; missing "clients"/"total_slots" count as
    // 0, a missing "height" shows "N/A". Empty (and a printed line) on failure.
    nlohmann::ordered_json get_active_fallback_wallet_servers() const;

private:
    const HelperSettings settings_;
    TtlCache<std::pair<std::string, bool>, nlohmann::ordered_json> api_cache_;
    TtlCache<int, std::vector<std::string>> news_cache_;  // one entry, key 0
};

// Fetches a URL on a thread of its own; the status code is not examined. The result is
// the body as a text, or its parsed JSON value when is_json; null on any failure (printed
// as "Async get {}: {}" with the URL, or "Error {}" for a body that is not JSON). Each
// call uses its own connection. As with any std::future from std::async, destroying an
// unread result waits for the request to end.
std::future<nlohmann::ordered_json> async_get(std::string url, bool is_json = false);

// As async_get on the HTTPS URL; when that gives null, once more over plain HTTP (the
// leading "https://" replaced by "http://").
std::future<nlohmann::ordered_json> async_get_with_http_fallback(std::string https_url, bool is_json = true);

// The ten colours of the charts, in order.
const std::array<std::string_view, 10>& graph_colors_rgba();

}  // namespace qv
