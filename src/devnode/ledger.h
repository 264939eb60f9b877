#pragma once
// The development node's chain: blocks, their transactions, the mempool and aliases, in
// one SQLite database. Every public operation is safe to call from any thread; they are
// serialised on one lock, so a check and the write that depends on it never interleave
// with another client's.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/crypto_tx.h"
#include "common/errors.h"
#include "devnode/database.h"

namespace qv::devnode {

// The sender text of the genesis payments.
inline constexpr const char* kGenesisSender = "genesis";

struct Funding {
    std::string address;
    std::int64_t units = 0;
};

struct Tip {
    std::int64_t height = 0;
    std::string hash;
    double timestamp = 0;
};

// The figures of a balance reply, in units.
struct BalanceSheet {
    std::int64_t balance = 0;    // confirmed, less what the mempool already spends
    std::int64_t credit = 0;     // everything received
    std::int64_t debit = 0;      // everything sent
    std::int64_t fees = 0;       // fees paid
    std::int64_t rewards = 0;    // block rewards received
    std::int64_t confirmed = 0;  // credit - debit - fees + rewards
};

// A submitted transaction that passed every check that needs no ledger: shape, numbers,
// recipient, timestamp and signature. Texts are in their signed form ("%.2f", "%.8f").
struct Submission {
    FormattedTransaction fields;  // timestamp, address, recipient, amount, operation, openfield
    std::string signature;
    std::string public_key;
    std::int64_t amount_units = 0;
};

// A refusal of a submitted transaction; the text is what the wallet shows.
class Refusal : public ValueError {
public:
    using ValueError::ValueError;
};

// Seconds that a transaction's timestamp may lie ahead of the node's clock.
constexpr double kAllowedClockSkew = 30.0;

// The ledger-free checks of "mpinsert": `submitted` is the array of eight texts (timestamp,
// address, recipient, amount, signature, public key, operation, openfield). Throws
// Refusal.
Submission check_submission(const nlohmann::ordered_json& submitted, double now);

class Ledger {
public:
    // A file path, or ":memory:".
    explicit Ledger(const std::string& path);

    bool has_genesis();
    // Block 1, paying each funding entry from kGenesisSender.
    void create_genesis(const std::vector<Funding>& funding, double now);
    Tip tip();

    // Each distinct address counted once.
    BalanceSheet balance(const std::vector<std::string>& addresses);
    // Chain transactions sent or received by the address, newest first, as lists of 12.
    nlohmann::ordered_json transactions_of(const std::string& address, std::int64_t count, std::int64_t offset);
    // Mempool transactions sent or received by the address, in the same layout.
    nlohmann::ordered_json mempool_of(const std::string& address);
    // The first alias of each address, or the address itself when it has none.
    nlohmann::ordered_json aliases_of(const std::vector<std::string>& addresses);
    // Registered on chain or waiting in the mempool.
    bool alias_taken(const std::string& alias);
    // The public key that signed the address's first transaction (chain, then mempool).
    std::optional<std::string> public_key_of(const std::string& address);

    // The checks that need the ledger (duplicate, alias, balance with the mempool), then
    // the mempool entry. Throws Refusal.
    void insert(const Submission& tx);
    // Moves the whole mempool into a new block; the number of transactions it holds (no
    // block is made for an empty mempool).
    std::size_t make_block(double now);

private:
    void create_schema();
    std::int64_t spendable(const std::string& address);
    BalanceSheet sheet_of(const std::string& address);
    bool alias_taken_locked(const std::string& alias);
    Tip read_tip();

    std::mutex mutex_;
    Database db_;
    Tip tip_;  // the last block, kept in memory: every status reply reports it
};

}  // namespace qv::devnode
