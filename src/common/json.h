#pragma once
// One writer for every JSON text the wallet produces (files, wire, command output).
// It reproduces the common scripting-language text form exactly:
//  - compact: items separated by ", " and keys followed by ": ", on one line;
//  - indented: every item on its own line, "," at line ends, ": " after keys;
//  - optional key sorting, optional ASCII-only output with \uXXXX escapes of UTF-16
//    code units (lower-case hex, surrogate pairs above U+FFFF);
//  - integers in decimal, floats as their shortest round-trip text (1.0, 0.5, 1e-08,
//    1e+16, NaN, Infinity); no final line break.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

struct JsonFormat {
    std::optional<int> indent;  // no value: one line
    bool sort_keys = false;
    bool ensure_ascii = true;
};

std::string json_dumps(const nlohmann::json& value, const JsonFormat& format = {});
std::string json_dumps(const nlohmann::ordered_json& value, const JsonFormat& format = {});

// Shortest round-trip text of a double in the scripting-language form used above.
std::string float_repr(double value);

}  // namespace qv
