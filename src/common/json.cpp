/*
 * Serializes nlohmann JSON values to text in one fixed style. json_dumps hands the value to a
 * Writer templated on the JSON type, which walks it recursively and carries the nesting depth for
 * indentation. The Writer reads separators, key order and ASCII escaping from the JsonFormat it
 * holds by reference. Strings go through write_string and floats through float_repr. Output is
 * appended to one string, and a value that cannot be written as text, or a string that is not
 * valid UTF-8, throws ValueError.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"

namespace qv {

// Takes the shortest round-trip digits from std::to_chars in scientific form, strips the sign and
// the point, then places the point by the exponent. Example: 1234.5 gives '1.2345e+03', so the
// digits are '12345' and the exponent is 3; the first 4 digits form the integer part, giving
// '1234.5'.
std::string float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

    // Shortest round-trip digits in scientific form, e.g. "-1.25e+03".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);

    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::stoi(sci.substr(epos + 1));

    // Exponents below -4 or from 16 up stay scientific, with at least two exponent digits.
    // Example: 1e-05 gives '1e-05' and 1e16 gives '1e+16'.
    if (exp10 < -4 || exp10 >= 16) {
        std::string mant = digits.substr(0, 1);
        if (digits.size() > 1) mant += "." + digits.substr(1);
        std::string e = std::to_string(std::abs(exp10));
        if (e.size() < 2) e = "0" + e;
        return sign + mant + "e" + (exp10 < 0 ? "-" : "+") + e;
    }
    std::string out;
    // Example: 0.001 has exponent -3, so two zeros go between the point and the digit, giving
    // '0.001'.
    if (exp10 < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    } else {
        const auto int_len = static_cast<std::size_t>(exp10) + 1;
        // When there are too few digits for the integer part, zeros fill it and '.0' is added.
        // Example: 100.0 gives digits '1' with integer length 3, so '100.0'.
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return sign + out;
}

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 15];
    out += hex[(unit >> 8) & 15];
    out += hex[(unit >> 4) & 15];
    out += hex[unit & 15];
}

// Validating first lets the loop below take each sequence length from its lead byte alone, without
// checking the continuation bytes.
void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
    if (!is_valid_utf8(s)) throw ValueError("JSON text must be valid UTF-8");
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        // Without ensure_ascii, the whole multi-byte sequence is copied unchanged.
        if (!ensure_ascii) {
            out.append(s, i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
            continue;
        }
        std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        i += static_cast<std::size_t>(len);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

// Templated so that the plain type, whose keys come in sorted map order, and the ordered type,
// which keeps insertion order, share one writer.
template <class Json>
class Writer {
public:
    // Keeps a reference to the format, so a Writer must not outlive it; json_dumps uses one as a
    // temporary within a single call.
    Writer(const JsonFormat& f) : f_(f) {}

    void write(std::string& out, const Json& v, int depth) {
        switch (v.type()) {
            case nlohmann::json::value_t::null: out += "null"; return;
            case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
            case nlohmann::json::value_t::number_integer:
                out += std::to_string(v.template get<std::int64_t>());
                return;
            case nlohmann::json::value_t::number_unsigned:
                out += std::to_string(v.template get<std::uint64_t>());
                return;
            case nlohmann::json::value_t::number_float: out += float_repr(v.template get<double>()); return;
            case nlohmann::json::value_t::string:
                write_string(out, v.template get_ref<const std::string&>(), f_.ensure_ascii);
                return;
            case nlohmann::json::value_t::array: write_array(out, v, depth); return;
            case nlohmann::json::value_t::object: write_object(out, v, depth); return;
            case nlohmann::json::value_t::binary:
            case nlohmann::json::value_t::discarded: throw ValueError("JSON value cannot be written as text");
        }
    }

private:
    // Only called when indent has a value; each nesting level adds indent spaces.
    void newline(std::string& out, int depth) const {
        out += '\n';
        out.append(static_cast<std::size_t>(*f_.indent * depth), ' ');
    }
    // Indented output ends lines with ',' and leaves the spacing to the newline, while compact
    // output uses ', '. Example: [1, 2] compact, or with indent 2 the lines '[', '  1,', '  2',
    // ']'.
    const char* item_sep() const { return f_.indent ? "," : ", "; }

    void write_array(std::string& out, const Json& v, int depth) {
        // Empty containers print as '[]' or '{}' with no line break, even when indented.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += item_sep();
            first = false;
            if (f_.indent) newline(out, depth + 1);
            write(out, item, depth + 1);
        }
        if (f_.indent) newline(out, depth);
        out += ']';
    }

    void write_object(std::string& out, const Json& v, int depth) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        // Sorting a list of iterators orders the output without changing the value being written.
        std::vector<typename Json::const_iterator> items;
        for (auto it = v.cbegin(); it != v.cend(); ++it) items.push_back(it);
        if (f_.sort_keys) {
            // order by code point, as UTF-8 byte order gives
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.key() < b.key(); });
        }
        out += '{';
        bool first = true;
        for (const auto& it : items) {
            if (!first) out += item_sep();
            first = false;
            if (f_.indent) newline(out, depth + 1);
            write_string(out, it.key(), f_.ensure_ascii);
            // The key separator is ': ' in both compact and indented modes.
            out += ": ";
            write(out, it.value(), depth + 1);
        }
        if (f_.indent) newline(out, depth);
        out += '}';
    }

    const JsonFormat& f_;
};

}  // namespace

std::string json_dumps(const nlohmann::json& value, const JsonFormat& format) {
    std::string out;
    Writer<nlohmann::json>(format).write(out, value, 0);
    return out;
}

std::string json_dumps(const nlohmann::ordered_json& value, const JsonFormat& format) {
    std::string out;
    Writer<nlohmann::ordered_json>(format).write(out, value, 0);
    return out;
}

}  // namespace qv
