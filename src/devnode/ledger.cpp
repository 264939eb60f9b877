#include "devnode/ledger.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "client/util.h"
#include "common/encoding.h"
#include "common/hash.h"
#include "devnode/amounts.h"
#include "zentrix/signerfactory.h"

namespace qv::devnode {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS blocks (
    height INTEGER PRIMARY KEY,
    timestamp REAL NOT NULL,
    hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transactions (
    id INTEGER PRIMARY KEY,
    block_height INTEGER NOT NULL REFERENCES blocks(height),
    timestamp TEXT NOT NULL,
    address TEXT NOT NULL,
    recipient TEXT NOT NULL,
    amount TEXT NOT NULL,
    amount_units INTEGER NOT NULL,
    signature TEXT NOT NULL UNIQUE,
    public_key TEXT NOT NULL,
    block_hash TEXT NOT NULL,
    fee TEXT NOT NULL,
    fee_units INTEGER NOT NULL,
    reward TEXT NOT NULL,
    reward_units INTEGER NOT NULL,
    operation TEXT NOT NULL,
    openfield TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS transactions_address ON transactions(address);
CREATE INDEX IF NOT EXISTS transactions_recipient ON transactions(recipient);
CREATE TABLE IF NOT EXISTS mempool (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL,
    address TEXT NOT NULL,
    recipient TEXT NOT NULL,
    amount TEXT NOT NULL,
    amount_units INTEGER NOT NULL,
    signature TEXT NOT NULL UNIQUE,
    public_key TEXT NOT NULL,
    fee_units INTEGER NOT NULL,
    operation TEXT NOT NULL,
    openfield TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS mempool_address ON mempool(address);
CREATE INDEX IF NOT EXISTS mempool_recipient ON mempool(recipient);
CREATE TABLE IF NOT EXISTS aliases (
    alias TEXT PRIMARY KEY,
    address TEXT NOT NULL,
    block_height INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS aliases_address ON aliases(address);
)sql";

constexpr std::string_view kAliasPrefix = "alias=";

// Rolls back unless committed, so a failure half-way leaves the ledger as it was.
class SqlTransaction {
public:
    explicit SqlTransaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~SqlTransaction() {
        if (!done_) {
            try {
                db_.exec("ROLLBACK");
            } catch (...) {  // nothing more can be done from a destructor
            }
        }
    }
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    void commit() {
        db_.exec("COMMIT");
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

std::optional<double> parse_number(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string two_decimals(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

std::int64_t fee_units(const std::string& openfield, const std::string& operation, std::int64_t height) {
    return parse_units(QuarvelUtil::fee_for_tx(openfield, operation, height)).value();
}

std::optional<std::string> alias_in(const std::string& openfield) {
    if (!openfield.starts_with(kAliasPrefix)) return std::nullopt;
    return openfield.substr(kAliasPrefix.size());
}

}  // namespace

Submission check_submission(const Json& submitted, double now) {
    if (!submitted.is_array() || submitted.size() != 8)
        throw Refusal("Refused: a transaction is a list of eight texts");
    for (const auto& field : submitted)
        if (!field.is_string()) throw Refusal("Refused: a transaction is a list of eight texts");
    const auto text = [&](std::size_t i) { return submitted[i].get<std::string>(); };

    const auto timestamp = parse_number(text(0));
    if (!timestamp) throw Refusal("Refused: the timestamp is not a number");
    const auto amount = parse_number(text(3));
    if (!amount) throw Refusal("Refused: the amount is not a number");
    const Transaction tx{*timestamp, text(1), text(2), *amount, text(6), text(7)};

    Submission checked;
    checked.fields = format_transaction(tx);
    if (checked.fields[3].starts_with("-")) throw Refusal("Refused: the amount is negative");
    const auto units = parse_units(checked.fields[3]);
    if (!units) throw Refusal("Refused: the amount is too large");
    checked.amount_units = *units;
    if (!QuarvelUtil::valid_address(tx.recipient)) throw Refusal("Refused: invalid recipient address");
    if (*timestamp > now + kAllowedClockSkew) throw Refusal("Refused: the timestamp lies in the future");

    checked.signature = text(4);
    checked.public_key = text(5);
    try {
        // The same buffer that the sender signed, rebuilt from the texts received.
        zentrix::SignerFactory::verify_qvl_signature(checked.signature, checked.public_key,
                                                    stringify_transaction(tx), tx.address);
    } catch (const std::exception& e) {
        throw Refusal(std::string("Refused: invalid signature: ") + e.what());
    }
    return checked;
}

Ledger::Ledger(const std::string& path) : db_(path) {
    create_schema();
    tip_ = read_tip();
}

void Ledger::create_schema() {
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec("PRAGMA synchronous=NORMAL");
    db_.exec("PRAGMA foreign_keys=ON");
    db_.exec(kSchema);
}

bool Ledger::has_genesis() {
    const std::lock_guard lock(mutex_);
    auto q = db_.query("SELECT 1 FROM blocks LIMIT 1");
    return q.next();
}

void Ledger::create_genesis(const std::vector<Funding>& funding, double now) {
    const std::lock_guard lock(mutex_);
    SqlTransaction sql(db_);
    const std::string timestamp = two_decimals(now);
    std::string seed = "quarvel-devnode genesis " + timestamp;
    for (const auto& f : funding) seed += " " + f.address + "=" + std::to_string(f.units);
    const std::string hash = hex_encode(sha224(as_bytes(seed)));
    db_.query("INSERT INTO blocks(height, timestamp, hash) VALUES (1, ?, ?)").bind_all(now, hash).run();
    for (std::size_t i = 0; i < funding.size(); ++i) {
        // A unique signature text per payment: it is the payment's transaction id.
        const std::string signature =
            base64_encode(sha512(as_bytes(hash + ":" + std::to_string(i) + ":" + funding[i].address)));
        db_.query(
               "INSERT INTO transactions(block_height, timestamp, address, recipient, amount, amount_units, "
               "signature, public_key, block_hash, fee, fee_units, reward, reward_units, operation, openfield) "
               "VALUES (1, ?, ?, ?, ?, ?, ?, '', ?, ?, 0, ?, 0, '', 'genesis')")
            .bind_all(timestamp, kGenesisSender, funding[i].address, format_units(funding[i].units),
                      funding[i].units, signature, hash, format_units(0), format_units(0))
            .run();
    }
    sql.commit();
    tip_ = Tip{1, hash, now};
}

Tip Ledger::tip() {
    const std::lock_guard lock(mutex_);
    return tip_;
}

Tip Ledger::read_tip() {
    auto q = db_.query("SELECT height, hash, timestamp FROM blocks ORDER BY height DESC LIMIT 1");
    if (!q.next()) return {};
    return Tip{q.integer(0), q.text(1), q.real(2)};
}

BalanceSheet Ledger::sheet_of(const std::string& address) {
    BalanceSheet sheet;
    {
        auto q = db_.query(
            "SELECT COALESCE(SUM(amount_units), 0), COALESCE(SUM(reward_units), 0) FROM transactions "
            "WHERE recipient = ?");
        q.bind_all(address).next();
        sheet.credit = q.integer(0);
        sheet.rewards = q.integer(1);
    }
    {
        auto q = db_.query(
            "SELECT COALESCE(SUM(amount_units), 0), COALESCE(SUM(fee_units), 0) FROM transactions "
            "WHERE address = ?");
        q.bind_all(address).next();
        sheet.debit = q.integer(0);
        sheet.fees = q.integer(1);
    }
    sheet.confirmed = sheet.credit - sheet.debit - sheet.fees + sheet.rewards;
    auto q = db_.query("SELECT COALESCE(SUM(amount_units + fee_units), 0) FROM mempool WHERE address = ?");
    q.bind_all(address).next();
    sheet.balance = sheet.confirmed - q.integer(0);
    return sheet;
}

std::int64_t Ledger::spendable(const std::string& address) { return sheet_of(address).balance; }

BalanceSheet Ledger::balance(const std::vector<std::string>& addresses) {
    const std::lock_guard lock(mutex_);
    BalanceSheet total;
    for (const auto& address : std::set<std::string>(addresses.begin(), addresses.end())) {
        const BalanceSheet one = sheet_of(address);
        total.balance += one.balance;
        total.credit += one.credit;
        total.debit += one.debit;
        total.fees += one.fees;
        total.rewards += one.rewards;
        total.confirmed += one.confirmed;
    }
    return total;
}

Json Ledger::transactions_of(const std::string& address, std::int64_t count, std::int64_t offset) {
    const std::lock_guard lock(mutex_);
    auto q = db_.query(
        "SELECT block_height, timestamp, address, recipient, amount, signature, public_key, block_hash, fee, "
        "reward, operation, openfield FROM transactions WHERE address = ?1 OR recipient = ?1 "
        "ORDER BY block_height DESC, id DESC LIMIT ?2 OFFSET ?3");
    q.bind_all(address, count, offset);
    Json list = Json::array();
    while (q.next()) {
        Json tx = Json::array({q.integer(0), parse_number(q.text(1)).value_or(0)});
        for (int column = 2; column < 12; ++column) tx.push_back(q.text(column));
        list.push_back(std::move(tx));
    }
    return list;
}

Json Ledger::mempool_of(const std::string& address) {
    const std::lock_guard lock(mutex_);
    auto q = db_.query(
        "SELECT timestamp, address, recipient, amount, signature, public_key, operation, openfield "
        "FROM mempool WHERE address = ?1 OR recipient = ?1 ORDER BY id");
    q.bind_all(address);
    Json list = Json::array();
    while (q.next()) {
        // Not in a block yet: no height, block hash, fee or reward.
        list.push_back(Json::array({0, parse_number(q.text(0)).value_or(0), q.text(1), q.text(2), q.text(3),
                                    q.text(4), q.text(5), "", "", "", q.text(6), q.text(7)}));
    }
    return list;
}

Json Ledger::aliases_of(const std::vector<std::string>& addresses) {
    const std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& address : addresses) {
        auto q = db_.query("SELECT alias FROM aliases WHERE address = ? ORDER BY block_height, rowid LIMIT 1");
        list.push_back(q.bind_all(address).next() ? q.text(0) : address);
    }
    return list;
}

bool Ledger::alias_taken(const std::string& alias) {
    const std::lock_guard lock(mutex_);
    return alias_taken_locked(alias);
}

bool Ledger::alias_taken_locked(const std::string& alias) {
    auto q = db_.query(
        "SELECT 1 FROM aliases WHERE alias = ?1 UNION ALL SELECT 1 FROM mempool WHERE openfield = ?2 LIMIT 1");
    return q.bind_all(alias, std::string(kAliasPrefix) + alias).next();
}

std::optional<std::string> Ledger::public_key_of(const std::string& address) {
    const std::lock_guard lock(mutex_);
    for (const char* sql : {"SELECT public_key FROM transactions WHERE address = ? ORDER BY block_height, id LIMIT 1",
                            "SELECT public_key FROM mempool WHERE address = ? ORDER BY id LIMIT 1"}) {
        auto q = db_.query(sql);
        if (q.bind_all(address).next() && !q.text(0).empty()) return q.text(0);
    }
    return std::nullopt;
}

void Ledger::insert(const Submission& tx) {
    const auto& [timestamp, address, recipient, amount, operation, openfield] = tx.fields;
    const std::lock_guard lock(mutex_);
    {
        auto q = db_.query(
            "SELECT 1 FROM transactions WHERE signature = ?1 UNION ALL SELECT 1 FROM mempool WHERE signature = ?1 "
            "LIMIT 1");
        if (q.bind_all(tx.signature).next()) throw Refusal("Refused: this transaction is already known");
    }
    if (const auto alias = alias_in(openfield)) {
        if (alias->empty()) throw Refusal("Refused: an alias needs a name");
        if (alias_taken_locked(*alias)) throw Refusal("Refused: the alias '" + *alias + "' is already registered");
    }
    const std::int64_t fee = fee_units(openfield, operation, tip_.height);
    const std::int64_t needed = tx.amount_units + fee;
    const std::int64_t available = spendable(address);
    if (needed > available)
        throw Refusal("Refused: balance too low: " + format_units(available) + " available, " +
                      format_units(needed) + " needed");
    db_.query(
           "INSERT INTO mempool(timestamp, address, recipient, amount, amount_units, signature, public_key, "
           "fee_units, operation, openfield) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(timestamp, address, recipient, amount, tx.amount_units, tx.signature, tx.public_key, fee, operation,
                  openfield)
        .run();
}

std::size_t Ledger::make_block(double now) {
    struct Pending {
        std::int64_t id;
        std::string timestamp, address, recipient, amount;
        std::int64_t amount_units;
        std::string signature, public_key;
        std::int64_t fee_units;
        std::string operation, openfield;
    };
    const std::lock_guard lock(mutex_);
    SqlTransaction sql(db_);
    std::vector<Pending> pending;
    {
        auto q = db_.query(
            "SELECT id, timestamp, address, recipient, amount, amount_units, signature, public_key, fee_units, "
            "operation, openfield FROM mempool ORDER BY id");
        while (q.next())
            pending.push_back({q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5), q.text(6),
                               q.text(7), q.integer(8), q.text(9), q.text(10)});
    }
    if (pending.empty()) return 0;

    const std::int64_t height = tip_.height + 1;
    std::string seed = tip_.hash + ":" + std::to_string(height);
    for (const auto& tx : pending) seed += ":" + tx.signature;
    const std::string hash = hex_encode(sha224(as_bytes(seed)));
    db_.query("INSERT INTO blocks(height, timestamp, hash) VALUES (?, ?, ?)").bind_all(height, now, hash).run();
    for (const auto& tx : pending) {
        db_.query(
               "INSERT INTO transactions(block_height, timestamp, address, recipient, amount, amount_units, "
               "signature, public_key, block_hash, fee, fee_units, reward, reward_units, operation, openfield) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)")
            .bind_all(height, tx.timestamp, tx.address, tx.recipient, tx.amount, tx.amount_units, tx.signature,
                      tx.public_key, hash, format_units(tx.fee_units), tx.fee_units, format_units(0), tx.operation,
                      tx.openfield)
            .run();
        // First come, first served: a later claim in the same block finds the name taken.
        if (const auto alias = alias_in(tx.openfield); alias && !alias->empty())
            db_.query("INSERT OR IGNORE INTO aliases(alias, address, block_height) VALUES (?, ?, ?)")
                .bind_all(*alias, tx.address, height)
                .run();
    }
    db_.query("DELETE FROM mempool WHERE id <= ?").bind_all(pending.back().id).run();
    sql.commit();
    tip_ = Tip{height, hash, now};
    return pending.size();
}

}  // namespace qv::devnode
