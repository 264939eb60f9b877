#pragma once
// Amounts in the ledger are whole units of 10^-8 QVL, so sums and comparisons are exact.
// Texts carry eight decimals ("1.50000000"), the form of the network's transactions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::devnode {

constexpr std::int64_t kUnitsPerCoin = 100'000'000;
// Far above any supply; keeps every sum of amounts and fees inside 64 bits.
constexpr std::int64_t kMaxAmountUnits = 10'000'000'000 * kUnitsPerCoin;

// "12", "12.5", "0.00000001": digits with at most eight decimals and no sign; nullopt for
// anything else and for amounts above kMaxAmountUnits.
std::optional<std::int64_t> parse_units(std::string_view text);
// Eight decimals, with a "-" for negative values.
std::string format_units(std::int64_t units);
// As format_units, except that zero is "0E-8": the network's balance replies write zero
// this way, and wallets are expected to read it.
std::string format_balance(std::int64_t units);

}  // namespace qv::devnode
