#include "devnode/commands.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "devnode/amounts.h"

namespace qv::devnode {
namespace {

using Json = nlohmann::ordered_json;
using Options = std::vector<Json>;

constexpr std::int64_t kMaxListCount = 1000;
constexpr std::size_t kMaxAddresses = 10000;
// The devnode makes blocks on a timer; it reports a fixed difficulty.
constexpr double kDifficulty = 10.0;

std::string text_option(const Json& value, const char* what) {
    if (!value.is_string()) throw ValueError(std::string(what) + " must be a text");
    return value.get<std::string>();
}

// A count or offset: a whole number, also as decimal text (the JSON page sends texts).
std::int64_t count_option(const Json& value, const char* what) {
    std::optional<std::int64_t> number;
    if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        std::int64_t parsed = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) number = parsed;
    }
    if (!number || *number < 0) throw ValueError(std::string(what) + " must be a whole number from 0");
    return *number;
}

std::vector<std::string> address_list_option(const Json& value) {
    if (!value.is_array()) throw ValueError("addresses must be a list of texts");
    if (value.size() > kMaxAddresses) throw ValueError("too many addresses");
    std::vector<std::string> addresses;
    for (const auto& item : value) addresses.push_back(text_option(item, "addresses"));
    return addresses;
}

std::string timestamp_text(double now) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", now);
    return buf;
}

Json balance_reply(const BalanceSheet& sheet) {
    return Json::array({format_balance(sheet.balance), format_balance(sheet.credit), format_balance(sheet.debit),
                        format_balance(sheet.fees), format_balance(sheet.rewards), format_balance(sheet.confirmed)});
}

std::int64_t uptime(const NodeState& state) { return static_cast<std::int64_t>(state.now() - state.started); }

Json statusjson(const Options&, Ledger& ledger, const NodeState& state) {
    const std::int64_t height = ledger.tip().height;
    return Json{
        {"protocolversion", "devnet0001"},
        {"walletversion", kServerVersion},
        {"blocks", height},
        {"connections", 0},  // peers: a development node has none
        {"difficulty", kDifficulty},
        {"uptime", uptime(state)},
        {"consensus", height},
        {"consensus_percent", 100.0},
        {"server_timestamp", timestamp_text(state.now())},
    };
}

Json wstatusget(const Options&, Ledger& ledger, const NodeState& state) {
    return Json{
        {"version", kServerVersion},
        {"clients", state.clients.load()},
        {"max_clients", state.max_clients},
        {"height", ledger.tip().height},
    };
}

// Element 8 is the difficulty list, whose element 7 is the height.
Json statusget(const Options&, Ledger& ledger, const NodeState& state) {
    const std::int64_t height = ledger.tip().height;
    const Json difficulty =
        Json::array({kDifficulty, kDifficulty, state.block_interval, kDifficulty, state.block_interval, 0, 0, height});
    return Json::array({state.host + ":" + std::to_string(state.port), 0, Json::array(), state.clients.load(),
                        uptime(state), height, 100.0, kServerVersion, difficulty, timestamp_text(state.now())});
}

Json balanceget(const Options& o, Ledger& ledger, const NodeState&) {
    return balance_reply(ledger.balance({text_option(o[0], "address")}));
}

Json globalbalanceget(const Options& o, Ledger& ledger, const NodeState&) {
    return balance_reply(ledger.balance(address_list_option(o[0])));
}

Json addlistlim(const Options& o, Ledger& ledger, const NodeState&) {
    const auto count = count_option(o[1], "count");
    if (count > kMaxListCount) throw ValueError("count must not exceed " + std::to_string(kMaxListCount));
    return ledger.transactions_of(text_option(o[0], "address"), count, 0);
}

Json addlistlimfrom(const Options& o, Ledger& ledger, const NodeState&) {
    const auto count = count_option(o[1], "count");
    if (count > kMaxListCount) throw ValueError("count must not exceed " + std::to_string(kMaxListCount));
    return ledger.transactions_of(text_option(o[0], "address"), count, count_option(o[2], "offset"));
}

Json mpgetfor(const Options& o, Ledger& ledger, const NodeState&) {
    return ledger.mempool_of(text_option(o[0], "address"));
}

Json aliasesget(const Options& o, Ledger& ledger, const NodeState&) {
    return ledger.aliases_of(address_list_option(o[0]));
}

Json aliascheck(const Options& o, Ledger& ledger, const NodeState&) {
    return ledger.alias_taken(text_option(o[0], "alias")) ? "Alias registered" : "Alias free";
}

// The key in network form, or null for an address that has never signed.
Json pubkeyget(const Options& o, Ledger& ledger, const NodeState&) {
    const auto key = ledger.public_key_of(text_option(o[0], "address"));
    return key ? Json(*key) : Json(nullptr);
}

// A list whose last element is "Success" or the refusal that the wallet shows.
Json mpinsert(const Options& o, Ledger& ledger, const NodeState& state) {
    try {
        ledger.insert(check_submission(o[0], state.now()));
        return Json::array({"Success"});
    } catch (const Refusal& refusal) {
        return Json::array({refusal.what()});
    }
}

struct Command {
    std::size_t arity;
    std::function<Json(const Options&, Ledger&, const NodeState&)> run;
};

const std::map<std::string, Command, std::less<>>& commands() {
    static const std::map<std::string, Command, std::less<>> table{
        {"statusjson", {0, statusjson}},
        {"wstatusget", {0, wstatusget}},
        {"statusget", {0, statusget}},
        {"balanceget", {1, balanceget}},
        {"globalbalanceget", {1, globalbalanceget}},
        {"addlistlim", {2, addlistlim}},
        {"addlistlimfrom", {3, addlistlimfrom}},
        {"mpgetfor", {1, mpgetfor}},
        {"aliasesget", {1, aliasesget}},
        {"aliascheck", {1, aliascheck}},
        {"pubkeyget", {1, pubkeyget}},
        {"mpinsert", {1, mpinsert}},
    };
    return table;
}

}  // namespace

double NodeState::now() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count() + clock_offset;
}

std::optional<std::size_t> command_arity(const std::string& name) {
    const auto found = commands().find(name);
    if (found == commands().end()) return std::nullopt;
    return found->second.arity;
}

Json error_reply(const std::string& text) { return Json{{"error", text}}; }

Json run_command(const std::string& name, const Options& options, Ledger& ledger, const NodeState& state) {
    const auto found = commands().find(name);
    if (found == commands().end()) return error_reply("Unknown command '" + name + "'");
    try {
        return found->second.run(options, ledger, state);
    } catch (const ValueError& e) {
        return error_reply(name + ": " + e.what());
    }
}

}  // namespace qv::devnode
