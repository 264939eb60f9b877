#include "app/options.h"

#include <charconv>
#include <iostream>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "web/http.h"

namespace qv::app {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json empty_custom_api() { return ordered_json{{"server", ""}, {"port", ""}, {"ipport", ""}}; }

ordered_json load_app_options(const fs::path& filename) {
    if (!fs::is_regular_file(filename)) return ordered_json::object();
    try {
        ordered_json data = ordered_json::parse(read_file(filename));
        return data.is_object() ? data : ordered_json::object();
    } catch (const std::exception& e) {
        std::cout << "Could not load app options " << filename.string() << ": " << e.what() << std::endl;
        return ordered_json::object();
    }
}

void save_app_options(const fs::path& filename, const ordered_json& data) {
    if (filename.has_parent_path()) fs::create_directories(filename.parent_path());
    write_file_atomic(filename, json_dumps(data, {.indent = 2, .sort_keys = true}));
}

namespace {

// null counts as "", a number as its decimal text (0 as ""), text as it is; trimmed.
std::string text_of(const ordered_json& value, bool zero_is_empty) {
    if (value.is_null()) return "";
    if (value.is_string()) return web::trim(value.get<std::string>());
    if (value.is_number_integer() || value.is_number_unsigned()) {
        const auto n = value.get<long long>();
        return zero_is_empty && n == 0 ? "" : std::to_string(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        return zero_is_empty && d == 0 ? "" : float_repr(d);
    }
    throw ValueError("Server must be text");
}

}  // namespace

ordered_json normalize_api_server(const ordered_json& server_in, const ordered_json& port_in) {
    std::string server = text_of(server_in, false);
    std::string port = text_of(port_in, true);
    if (server.empty()) return empty_custom_api();

    if (port.empty()) {
        const auto colon = server.rfind(':');
        if (colon != std::string::npos) {
            port = web::trim(server.substr(colon + 1));
            server = web::trim(server.substr(0, colon));
        }
    }
    if (port.empty()) port = std::to_string(DEFAULT_API_PORT);

    long long number = 0;
    const char* first = port.data();
    const char* last = port.data() + port.size();
    if (*first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec == std::errc::result_out_of_range) throw ValueError("Port must be between 1 and 65535.");
    if (ec != std::errc() || end != last || first == last) throw ValueError("Port must be a valid number.");
    if (number < 1 || number > 65535) throw ValueError("Port must be between 1 and 65535.");
    if (server.empty()) throw ValueError("Server must not be empty.");

    const std::string canonical = std::to_string(number);
    return ordered_json{{"server", server}, {"port", canonical}, {"ipport", server + ":" + canonical}};
}

}  // namespace qv::app
