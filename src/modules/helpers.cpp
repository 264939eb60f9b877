#include "modules/helpers.h"

#include <httplib.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"

namespace qv {

namespace {

using nlohmann::ordered_json;

// One whole line on standard output, so that lines of concurrent requests do not mix.
void print_line(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

struct SplitUrl {
    std::string origin;  // scheme://host[:port], as cpp-httplib takes it
    std::string target;  // path and query
};

SplitUrl split_url(const std::string& url) {
    static const std::regex pattern(R"(^(https?://[^/?#]+)([^#]*))");
    std::smatch match;
    if (!std::regex_search(url, match, pattern)) {
        throw ValueError("'" + url + "' is not an http or https URL");
    }
    std::string target = match[2];
    if (target.empty() || target.front() == '?') {
        target.insert(0, "/");
    }
    return {match[1], target};
}

// One GET with certificate checks. A malformed URL throws ValueError; a failed request
// is an empty result that names the cause.
httplib::Result http_get(const std::string& url, std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds read_timeout) {
    const SplitUrl parts = split_url(url);
    httplib::Client client(parts.origin);
    if (!client.is_valid()) {
        throw ValueError("'" + url + "' is not a usable URL");
    }
    client.set_connection_timeout(connect_timeout);
    client.set_read_timeout(read_timeout);
    client.enable_server_certificate_verification(true);
    client.set_follow_location(true);
    return client.Get(parts.target);
}

std::string news_item_text(const ordered_json& item) {
    return item.is_string() ? item.get<std::string>() : json_dumps(item);
}

std::vector<std::string> read_local_news(const std::filesystem::path& base_dir) {
    try {
        return normalise_news(ordered_json::parse(read_file(base_dir / "news.json")));
    } catch (const std::exception&) {
        return {};  // a missing or unreadable local file is no news
    }
}

// A count of the fallback list: absent is 0, anything but a non-negative number is an
// error (it would make the load meaningless).
double fallback_count(const ordered_json& server, const char* name) {
    if (!server.contains(name)) {
        return 0;
    }
    const ordered_json& value = server[name];
    if (!value.is_number() || value.get<double>() < 0) {
        throw ValueError(std::string("Server list entry has an invalid \"") + name + "\"");
    }
    return value.get<double>();
}

std::string fallback_version(const ordered_json& server) {
    if (!server.contains("version")) {
        return "0";
    }
    const ordered_json& version = server["version"];
    return version.is_string() ? version.get<std::string>() : json_dumps(version);
}

bool fallback_usable(const ordered_json& server) {
    if (!server.is_object()) {
        throw ValueError("Server list entry is not an object");
    }
    const bool active = server.contains("active") && json_truthy(server["active"]);
    return active && loose_version_compare(fallback_version(server), kFallbackMinVersion) >= 0;
}

ordered_json fallback_server_maps(const ordered_json& list) {
    struct Listed {
        const ordered_json* server;
        double clients;
        double slots;
    };
    std::vector<Listed> kept;
    for (const ordered_json& server : list) {
        if (fallback_usable(server)) {
            kept.push_back({&server, fallback_count(server, "clients"), fallback_count(server, "total_slots")});
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) {
        return (a.clients + 1) / (a.slots + 2) < (b.clients + 1) / (b.slots + 2);
    });
    ordered_json maps = ordered_json::array();
    for (const Listed& listed : kept) {
        const ordered_json& server = *listed.server;
        maps.push_back({{"ip", server.at("ip")},
                        {"port", server.at("port")},
                        {"load", server_load_text(listed.clients, listed.slots)},
                        {"height", server.contains("height") ? server["height"] : ordered_json("N/A")}});
    }
    return maps;
}

ordered_json parse_or_null(const std::string& body) {
    try {
        return ordered_json::parse(body);
    } catch (const std::exception& e) {
        print_line(std::string("Error ") + e.what());
        return nullptr;
    }
}

// The body of a URL, parsed when is_json; null on any failure.
ordered_json fetch_or_null(const std::string& url, bool is_json) {
    std::string failure;
    try {
        const httplib::Result result = http_get(url, kAsyncConnectTimeout, kAsyncReadTimeout);
        if (result) {
            return is_json ? parse_or_null(result->body) : ordered_json(result->body);
        }
        failure = httplib::to_string(result.error());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    print_line("Async get " + url + ": " + failure);
    return nullptr;
}

}  // namespace

std::vector<std::string> normalise_news(const ordered_json& document) {
    const ordered_json* items = &document;
    if (document.is_object()) {
        const auto it = document.find("items");
        if (it == document.end()) {
            return {};
        }
        items = &*it;
    }
    std::vector<std::string> news;
    if (!items->is_array()) {
        return news;
    }
    for (const ordered_json& item : *items) {
        if (json_truthy(item)) {
            news.push_back(news_item_text(item));
        }
    }
    return news;
}

HelperServices::HelperServices(HelperSettings settings, SteadyClock clock)
    : settings_(std::move(settings)),
      api_cache_(kApiCacheEntries, kApiCacheTtl, clock),
      news_cache_(1, kNewsCacheTtl, clock) {}

std::vector<std::string> HelperServices::get_news() {
    return news_cache_.get(0, [this] {
        const std::vector<std::string> local = read_local_news(settings_.base_dir);
        if (settings_.news_url.empty()) {
            return local;
        }
        try {
            std::vector<std::string> remote = normalise_news(get_api_10(settings_.news_url, true));
            if (!remote.empty()) {
                return remote;
            }
        } catch (const std::exception& e) {
            print_line(std::string("News fetch fallback: ") + e.what());
        }
        return local;
    });
}

ordered_json HelperServices::get_api_10(const std::string& url, bool is_json) {
    return api_cache_.get({url, is_json}, [&]() -> ordered_json {
        const httplib::Result result = http_get(url, kApiGetTimeout, kApiGetTimeout);
        if (!result) {
            throw RuntimeError("GET " + url + " failed: " + httplib::to_string(result.error()));
        }
        if (result->status != 200) {
            return "";
        }
        return is_json ? ordered_json::parse(result->body) : ordered_json(result->body);
    });
}

ordered_json HelperServices::get_active_wallet_servers() const {
    try {
        return get_wallet_servers_legacy({}, nullptr, "0", true, settings_.discovery);
    } catch (const std::exception& e) {
        print_line(std::string("Active wallet server fetch failed: ") + e.what());
        return ordered_json::array();
    }
}

ordered_json HelperServices::get_active_fallback_wallet_servers() const {
    if (settings_.fallback_list_url.empty()) {
        return ordered_json::array();
    }
    try {
        const auto list = fetch_server_list(settings_.fallback_list_url, kBackupListPath);
        return list ? fallback_server_maps(*list) : ordered_json::array();
    } catch (const std::exception& e) {
        print_line(std::string("Active fallback wallet server fetch failed: ") + e.what());
        return ordered_json::array();
    }
}

std::future<ordered_json> async_get(std::string url, bool is_json) {
    return std::async(std::launch::async, [url = std::move(url), is_json] { return fetch_or_null(url, is_json); });
}

std::future<ordered_json> async_get_with_http_fallback(std::string https_url, bool is_json) {
    return std::async(std::launch::async, [url = std::move(https_url), is_json] {
        ordered_json answer = fetch_or_null(url, is_json);
        if (!answer.is_null()) {
            return answer;
        }
        const std::string_view secure = "https://";
        const std::string plain = url.starts_with(secure) ? "http://" + url.substr(secure.size()) : url;
        return fetch_or_null(plain, is_json);
    });
}

const std::array<std::string_view, 10>& graph_colors_rgba() {
    static constexpr std::array<std::string_view, 10> colors{
        "rgba(211, 84, 0,1.0)",   "rgba(39, 174, 96,1.0)",  "rgba(41, 128, 185,1.0)", "rgba(142, 68, 173,1.0)",
        "rgba(44, 62, 80,1.0)",   "rgba(44, 62, 80,1.0)",   "rgba(243, 156, 18,1.0)", "rgba(192, 57, 43,1.0)",
        "rgba(189, 195, 199,1.0)", "rgba(127, 140, 141,1.0)",
    };
    return colors;
}

}  // namespace qv
