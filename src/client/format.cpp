#include "client/format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/errors.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number text with optional white space around it and an optional sign.
// Out-of-range exponents are refused rather than turned into infinity or zero.
std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    // from_chars takes a minus sign only; "+-1" must still fail
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const Json& field(const Json& tx, const char* name) {
    const auto it = tx.find(name);
    if (it == tx.end()) throw ValueError(std::string("Transaction has no '") + name + "' field");
    return *it;
}

double number_field(const Json& tx, const char* name) {
    const Json& value = field(tx, name);
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (const auto number = parse_number(value.get_ref<const std::string&>())) return *number;
    throw ValueError(std::string("Transaction field '") + name + "' is not a number");
}

// "%Y-%m-%d %H:%M:%S" in UTC of a time in seconds since the epoch, the fraction dropped.
std::string utc_datetime(double timestamp) {
    // The years 1 to 9999, which the four-digit form can show.
    constexpr double kFirst = -62135596800.0;  // 0001-01-01 00:00:00
    constexpr double kEnd = 253402300800.0;    // 10000-01-01 00:00:00
    if (!(timestamp >= kFirst && timestamp < kEnd)) throw ValueError("Timestamp is out of range");

    using namespace std::chrono;
    const sys_seconds time{seconds(static_cast<std::int64_t>(std::floor(timestamp)))};
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// The prefix of at most `count` UTF-8 characters.
std::string utf8_prefix(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size(); ++end) {
        const bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (starts_char && chars++ == count) break;
    }
    return text.substr(0, end);
}

// Below this magnitude every double has a positional shortest form of at most 16
// integer digits; from here on its shortest form takes an exponent.
constexpr double kLargestShown = 1e16;
// A double's exact decimal expansion has at most 1074 decimals: rounding to more digits
// changes nothing.
constexpr int kMaxRoundingDecimals = 1100;

// The double nearest to `value` rounded to `decimals` decimals, half to even, judged on
// the exact binary value (fixed-precision to_chars is exact), for |value| < 1e16.
double round_half_even(double value, int decimals) {
    char text[kMaxRoundingDecimals + 32];
    const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                       std::min(decimals, kMaxRoundingDecimals));
    double rounded = 0;
    std::from_chars(text, printed.ptr, rounded);
    return rounded;
}

}  // namespace

TxFormatter::TxFormatter(nlohmann::ordered_json tx) : tx_(std::move(tx)) {
    if (!tx_.is_array()) throw ValueError("Transaction is not a list");
    if (tx_.size() <= 5) throw ValueError("Transaction has no signature");
    const Json& signature = tx_[5];
    if (!signature.is_string()) throw ValueError("Transaction signature is not a text");
    txid_ = utf8_prefix(signature.get_ref<const std::string&>(), kTxidLength);
}

nlohmann::ordered_json TxFormatter::to_json(bool for_display) const {
    Json out = Json::object();
    const std::size_t paired = std::min(tx_.size(), std::size(kKeys));
    for (std::size_t i = 0; i < paired; ++i) out[std::string(kKeys[i])] = tx_[i];
    out["txid"] = txid_;
    if (field(out, "fee") == "") out["fee"] = 0;
    if (!for_display) return out;

    out["datetime"] = utc_datetime(number_field(out, "timestamp"));
    out["amount"] = AmountFormatter(number_field(out, "amount")).to_string();
    out["fee"] = AmountFormatter(number_field(out, "fee")).to_string(3, 1);
    if (field(out, "operation") == "0") out["operation"] = "";
    return out;
}

AmountFormatter::AmountFormatter(std::string_view amount) {
    const auto number = parse_number(amount);
    if (!number) throw ValueError("Amount is not a number: '" + std::string(amount) + "'");
    amount_ = *number;
}

std::string AmountFormatter::to_string(int decimals, int leading) const {
    if (!(std::fabs(amount_) < kLargestShown)) return "0.000";  // also NaN and infinities
    decimals = std::max(decimals, 0);

    // Shortest positional text of the rounded value; a whole number keeps one decimal
    // "0", as in "2.0", so that zero decimals still show a fraction.
    char text[32];
    const auto printed = std::to_chars(text, text + sizeof text, round_half_even(amount_, decimals),
                                       std::chars_format::fixed);
    const std::string_view shortest(text, static_cast<std::size_t>(printed.ptr - text));
    const auto point = shortest.find('.');
    std::string integer(shortest.substr(0, point));
    std::string fraction(point == std::string_view::npos ? "0" : shortest.substr(point + 1));

    if (fraction.size() < static_cast<std::size_t>(decimals)) fraction.resize(static_cast<std::size_t>(decimals), '0');
    if (integer.size() < static_cast<std::size_t>(std::max(leading, 0)))
        integer.insert(0, static_cast<std::size_t>(leading) - integer.size(), ' ');
    return integer + "." + fraction;
}

}  // namespace qv
