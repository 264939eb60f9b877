#include "client/util.h"

#include <optional>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/random.h"
#include "zentrix/signerfactory.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

// Fees are whole multiples of 10^-8 QVL, so they are added up in those units.
constexpr std::uint64_t kUnitsPerCoin = 100'000'000;
constexpr std::uint64_t kBaseFee = 1'000'000;            // 0.01
constexpr std::uint64_t kFeePerChar = 1'000;             // 0.00001
constexpr std::uint64_t kTokenIssueFee = 1'000'000'000;  // 10
constexpr std::uint64_t kAliasFee = 100'000'000;         // 1

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;  // skip continuation bytes
    return n;
}

std::string format_units(std::uint64_t units) {
    std::string frac = std::to_string(units % kUnitsPerCoin);
    frac.insert(0, 8 - frac.size(), '0');
    return std::to_string(units / kUnitsPerCoin) + "." + frac;
}

std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto slash = text.find('/', start);
        pieces.push_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos) return pieces;
        start = slash + 1;
    }
}

void require_utf8(std::string_view text, const char* what) {
    if (!is_valid_utf8(text)) throw ValueError(std::string(what) + " is not valid UTF-8 text");
}

void require_no_slash(std::string_view text, const char* what) {
    if (text.find('/') != std::string_view::npos) throw ValueError(std::string(what) + " must not contain '/'");
}

Json checksum_failed() { return Json{{"Error", "Checksum failed"}}; }

// One URL form: where its fields sit among the "/"-separated pieces, and its encoding.
struct UrlForm {
    std::size_t first;  // piece of the recipient; amount, operation, data and checksum follow
    bool legacy;
};

std::string encode_field(std::string_view text, bool legacy) {
    return legacy ? base85_encode(as_bytes(text)) : base64url_encode(as_bytes(text));
}

// The decoded field, or nothing when it is not a valid encoding of UTF-8 text.
std::optional<std::string> decode_field(std::string_view piece, bool legacy) {
    try {
        std::string text = to_string(legacy ? base85_decode(piece) : base64url_decode(piece));
        if (!is_valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

Json read_url_form(const std::vector<std::string_view>& pieces, const UrlForm& form) {
    const std::size_t sum_piece = form.first + 4;
    if (pieces.size() <= sum_piece) return checksum_failed();
    // The checked text always starts "qvl://": the scheme piece is not examined.
    std::string checked = "qvl://";
    for (std::size_t i = 2; i < sum_piece; ++i) {
        checked += pieces[i];
        checked += '/';
    }
    const auto operation = decode_field(pieces[form.first + 2], form.legacy);
    const auto openfield = decode_field(pieces[form.first + 3], form.legacy);
    if (!operation || !openfield || checksum(checked, form.legacy) != pieces[sum_piece]) return checksum_failed();
    return Json{{"recipient", pieces[form.first]},
                {"amount", pieces[form.first + 1]},
                {"operation", *operation},
                {"openfield", *openfield}};
}

constexpr UrlForm kLegacyForm{3, true};
constexpr UrlForm kVersion2Form{2, false};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pairs of hex digits with optional white space around each pair; nothing for any
// other text, including one without a single pair.
std::optional<Bytes> read_spaced_hex(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        if (i == text.size()) break;
        const auto pair = text.substr(i, 2);
        if (!is_hex(pair)) return std::nullopt;
        out.push_back(hex_decode(pair)[0]);
        i += 2;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string short_hash_hex(ByteView data) { return hex_encode(blake2b_32bit(data)); }

}  // namespace

std::string checksum(std::string_view text, bool legacy) {
    return legacy ? base85_encode(md5(as_bytes(text))) : base64url_encode(blake2b_32bit(as_bytes(text)));
}

bool QuarvelUtil::valid_address(const std::string& address) {
    return zentrix::SignerFactory::address_is_valid(address);
}

std::string QuarvelUtil::fee_for_tx(std::string_view openfield, std::string_view operation,
                                    std::int64_t /*block*/) {
    require_utf8(openfield, "Data");
    std::uint64_t units = kBaseFee + kFeePerChar * count_code_points(openfield);
    if (operation == "token:issue") units += kTokenIssueFee;
    if (openfield.starts_with("alias=")) units += kAliasFee;
    return format_units(units);
}

double QuarvelUtil::height_to_supply(double height) {
    // Every node evaluates these in exactly this order in double precision; regrouping
    // changes the last digits.
    if (height <= 1450000) {
        const double n = height - 800000.0;
        return 1.1 * 11680000.4 + n * (0.8 + 1.1 * (12.6 - n / 2 * 2e-06));
    }
    const double n = height - 1450000;
    return 1.1 * 19061426.9635592 + 920008 + n * (2.4 - n / 2 * 3.3e-07 + 1.1 * (5.5 - n / 2 * 9.1e-07));
}

std::string QuarvelUtil::create_qvl_url(std::string_view recipient, std::string_view amount,
                                        std::string_view operation, std::string_view openfield, bool legacy) {
    require_no_slash(recipient, "Recipient");
    require_no_slash(amount, "Amount");
    require_utf8(operation, "Operation");
    require_utf8(openfield, "Data");
    std::string url = legacy ? "qvl://pay/" : "qvl://";
    for (std::string_view piece : {recipient, amount}) {
        url += piece;
        url += '/';
    }
    for (std::string_view field : {operation, openfield}) {
        url += encode_field(field, legacy);
        url += '/';
    }
    return url + checksum(url, legacy);
}

nlohmann::ordered_json QuarvelUtil::read_url(std::string_view url, bool legacy) {
    return read_url_form(split_slashes(url), legacy ? kLegacyForm : kVersion2Form);
}

nlohmann::ordered_json QuarvelUtil::protocol_controller(std::string_view url) {
    const auto pieces = split_slashes(url);
    if (pieces.size() < 3) return checksum_failed();
    return read_url_form(pieces, pieces[2] == "pay" ? kLegacyForm : kVersion2Form);
}

KeyParts QuarvelUtil::sublimate(std::string_view key, std::size_t parts) {
    if (parts < 1) throw ValueError("Number of parts must be at least 1");
    const Bytes key_bytes = read_spaced_hex(key).value_or(to_bytes(key));
    if (key_bytes.empty()) throw ValueError("Key is empty");

    KeyParts result{parts, {}, short_hash_hex(key_bytes)};
    Bytes last = key_bytes;
    for (std::size_t i = 1; i < parts; ++i) {
        Bytes part = random_bytes(key_bytes.size());
        for (std::size_t j = 0; j < last.size(); ++j) last[j] ^= part[j];
        result.parts.push_back(std::move(part));
    }
    result.parts.push_back(std::move(last));
    return result;
}

RebuiltKey QuarvelUtil::condensate(const std::vector<Bytes>& parts) {
    if (parts.empty()) throw ValueError("No parts to rebuild the key from");
    Bytes key(parts.front().size(), 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].size() < key.size())
            throw ValueError("Part " + std::to_string(i + 1) + " is shorter than the first part");
        for (std::size_t j = 0; j < key.size(); ++j) key[j] ^= parts[i][j];
    }
    std::string text = to_string(key);
    return {is_valid_utf8(text) ? text : hex_encode(key), short_hash_hex(key)};
}

}  // namespace qv
