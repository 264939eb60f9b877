#pragma once
// Display forms of what the wallet server sends: transactions (a list of values by
// position) as named maps, and amounts as texts with a fixed number of decimals.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

class TxFormatter {
public:
    // The field names of a node transaction, by position.
    static constexpr std::string_view kKeys[] = {
        "block_height", "timestamp",  "address",    "recipient", "amount",    "signature",
        "public_key",   "block_hash", "fee",        "reward",    "operation", "openfield",
    };
    static constexpr std::size_t kTxidLength = 56;  // characters of the signature

    // Throws ValueError when tx is not a list with a signature text at position 5.
    explicit TxFormatter(nlohmann::ordered_json tx);

    const std::string& txid() const { return txid_; }

    // The named fields plus "txid"; an empty fee becomes 0. For display also "datetime"
    // (UTC), amount and fee as amount texts, and operation "0" as "". Throws ValueError
    // when a needed field is missing or is not a number, or the timestamp is out of range.
    nlohmann::ordered_json to_json(bool for_display = false) const;

private:
    nlohmann::ordered_json tx_;
    std::string txid_;
};

class AmountFormatter {
public:
    explicit AmountFormatter(double amount) : amount_(amount) {}
    // A decimal text such as "12.5", white space around it allowed; throws ValueError
    // for anything that is not a number.
    explicit AmountFormatter(std::string_view amount);

    // The amount rounded half-to-even on its exact binary value, in its shortest form,
    // with the decimals padded and the integer part right-aligned to `leading`
    // characters, e.g. "12.500". Never fails: values that have no such form (1e16 and
    // beyond, NaN, infinities) give "0.000". A negative decimal count counts as zero.
    std::string to_string(int decimals = 3, int leading = 0) const;

private:
    double amount_;
};

}  // namespace qv
