#include "devnode/amounts.h"

namespace qv::devnode {

std::optional<std::int64_t> parse_units(std::string_view text) {
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view s) {
        for (const char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (whole.empty() || whole.size() > 11 || fraction.size() > 8 || !digits(whole) || !digits(fraction))
        return std::nullopt;
    if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
    std::int64_t units = 0;
    for (const char c : whole) units = units * 10 + (c - '0');
    for (std::size_t i = 0; i < 8; ++i) units = units * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    if (units > kMaxAmountUnits) return std::nullopt;
    return units;
}

std::string format_units(std::int64_t units) {
    const std::uint64_t magnitude = units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    const std::string fraction = std::to_string(magnitude % kUnitsPerCoin);
    std::string text = units < 0 ? "-" : "";
    text += std::to_string(magnitude / kUnitsPerCoin);
    text += '.';
    text.append(8 - fraction.size(), '0');
    text += fraction;
    return text;
}

std::string format_balance(std::int64_t units) { return units == 0 ? "0E-8" : format_units(units); }

}  // namespace qv::devnode
