/*
 * Tests how normalize_api_server turns a server and a port into an ipport, and how the options
 * file is saved and loaded. Saving writes sorted, indented JSON. Loading gives an empty object
 * when the file is missing, holds no object, or cannot be parsed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

#include "app/options.h"
#include "common/errors.h"
#include "common/files.h"

using namespace qv;
using namespace qv::app;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Server and port come as JSON strings, numbers or null. An empty, null or zero port falls back to
// 5658, and a port with a leading zero reads as a plain number. An empty or null server gives an
// empty ipport without error, and a server that already names a port still gets the port appended.
TEST(NormalizeApiServer, CompletesAndChecks) {
    const struct {
        ordered_json server, port;
        std::string ipport;  // or the failure text
        bool fails;
    } cases[] = {
        {" 192.0.2.10:443 ", "", "192.0.2.10:443", false},
        {"192.0.2.10", nullptr, "192.0.2.10:5658", false},
        {"192.0.2.10", "080", "192.0.2.10:80", false},
        {"192.0.2.10", 8080, "192.0.2.10:8080", false},
        {"192.0.2.10", 0, "192.0.2.10:5658", false},
        {"192.0.2.10:443", "80", "192.0.2.10:443:80", false},
        {"", "80", "", false},
        {nullptr, nullptr, "", false},
        {"host", "abc", "Port must be a valid number.", true},
        {"host", "0", "Port must be between 1 and 65535.", true},
        {"host", "65536", "Port must be between 1 and 65535.", true},
        {"host", "99999999999999999999", "Port must be between 1 and 65535.", true},
        {":80", "", "Server must not be empty.", true},
    };
    // If a case meant to fail returns, the first check fails; if a case meant to pass throws
    // ValueError, the check in the catch fails. Other exception types end the test.
    for (const auto& c : cases) {
        try {
            const auto map = normalize_api_server(c.server, c.port);
            EXPECT_FALSE(c.fails) << c.server << " " << c.port;
            EXPECT_EQ(map["ipport"], c.ipport);
            // An empty ipport must come with an empty server, and the other way round.
            EXPECT_EQ(map["ipport"].get<std::string>().empty(), map["server"].get<std::string>().empty());
        } catch (const ValueError& e) {
            EXPECT_TRUE(c.fails) << c.server << " " << c.port;
            EXPECT_EQ(std::string(e.what()), c.ipport);
        }
    }
}

// The folder sub does not exist yet, so the save has to create it before read_file can succeed.
TEST(AppOptions, FileTextAndFallbacks) {
    char tmpl[] = "/tmp/qv-options-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path file = dir / "sub" / "options.json";
    EXPECT_TRUE(load_app_options(file).empty());

    ordered_json data;
    data["zeta"] = "kept";
    data["custom_api_server"] = "192.0.2.10";
    data["custom_api_port"] = "5658";
    data["note"] = "\xc3\xa9";
    save_app_options(file, data);
    EXPECT_EQ(read_file(file),
              "{\n  \"custom_api_port\": \"5658\",\n  \"custom_api_server\": \"192.0.2.10\",\n"
              "  \"note\": \"\\u00e9\",\n  \"zeta\": \"kept\"\n}");
    EXPECT_EQ(load_app_options(file)["zeta"], "kept");

    // Each temporary stream truncates the file, so only the new text is read. A top-level array
    // and broken JSON both load as an empty object.
    std::ofstream(file) << "[1, 2]";
    EXPECT_TRUE(load_app_options(file).empty());
    std::ofstream(file) << "{broken";
    EXPECT_TRUE(load_app_options(file).empty());
    fs::remove_all(dir);
}
