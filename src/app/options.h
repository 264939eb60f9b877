#pragma once
// The options file ("options.json" in the private folder) and the custom wallet server.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::app {

constexpr int DEFAULT_API_PORT = 5658;

// The custom server map: "server", "port", "ipport", all "" when none is set.
nlohmann::ordered_json empty_custom_api();

// The object in the file; an empty map when the file is missing, not JSON or not an
// object (a file that cannot be read or parsed is reported on the console).
nlohmann::ordered_json load_app_options(const std::filesystem::path& filename);
// Writes the map with sorted keys, indented by two spaces, ASCII only, crash-safe and
// readable by the owner only; creates the folder when missing.
void save_app_options(const std::filesystem::path& filename, const nlohmann::ordered_json& data);

// Checks and completes a server and port given by the user. Either may be null, text or a
// number. ValueError: "Port must be a valid number.", "Port must be between 1 and 65535.",
// "Server must not be empty."
nlohmann::ordered_json normalize_api_server(const nlohmann::ordered_json& server, const nlohmann::ordered_json& port);

}  // namespace qv::app
