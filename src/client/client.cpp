#include "client/client.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <variant>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include "client/crypto_messages.h"
#include "client/format.h"
#include "client/multiwallet.h"
#include "client/rpcconnections.h"
#include "client/wallet.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"

namespace qv {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The message functions' form of the wallet's key: the RSA key object, or a copy of the
// key text that is wiped when it is dropped.
class MessageKeyCopy {
public:
    explicit MessageKeyCopy(const WalletKey& key) {
        if (key.type == "RSA")
            key_ = key.rsa;
        else
            key_ = key.hex.str();
    }
    ~MessageKeyCopy() {
        if (auto* text = std::get_if<std::string>(&key_)) sodium_memzero(text->data(), text->capacity());
    }
    MessageKeyCopy(const MessageKeyCopy&) = delete;
    MessageKeyCopy& operator=(const MessageKeyCopy&) = delete;
    const MessageKey& get() const { return key_; }

private:
    MessageKey key_;
};

// Receive limits of the commands that must not hold a page long.
constexpr double kMempoolTimeout = 2.0;
// How many of the address's latest transactions a failed send looks through for its own.
constexpr int kHeldTransactionRows = 10;
constexpr double kPubkeyTimeout = 5.0;
// Alias expiries: an address without an alias is asked again sooner.
constexpr double kNoAliasSeconds = 3600;
constexpr double kAliasSeconds = 86400;
constexpr int kBalancePasses = 3;
// Sending: the timestamp stays this far behind a server whose clock is behind ours.
constexpr double kDriftMargin = 0.1;

void console(const std::string& line) { std::cout << line << std::endl; }

// A reply as the console shows it: a text as it is, anything else as JSON.
std::string reply_text(const ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : json_dumps(value);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The duration as "[D day[s], ]H:MM:SS[.ffffff]", with the days of a negative duration
// negative and the rest positive ("-1 day, 23:59:59" for -1 s).
std::string uptime_human(const ordered_json& uptime) {
    // beyond this the microseconds no longer fit 64 bits
    constexpr double kLimit = 9e12;
    if (!uptime.is_number() || !(std::fabs(uptime.get<double>()) < kLimit)) return "N/A";
    constexpr long long kDay = 86'400'000'000LL;
    const long long micros = uptime.is_number_float() ? std::llrint(uptime.get<double>() * 1e6)
                                                      : uptime.get<long long>() * 1'000'000LL;
    long long days = micros / kDay;
    long long rest = micros % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    const long long seconds = rest / 1'000'000;
    std::string text;
    if (days != 0) text = std::to_string(days) + (std::llabs(days) == 1 ? " day, " : " days, ");
    char clock[48];
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    text += clock;
    if (const long long fraction = rest % 1'000'000; fraction != 0) {
        std::snprintf(clock, sizeof clock, ".%06lld", fraction);
        text += clock;
    }
    return text;
}

// A number, or a text holding one (the node may send the timestamp either way).
double as_number(const ordered_json& value, const char* what) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        while (end != nullptr && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (!text.empty() && end != nullptr && *end == '\0' && end != text.c_str() && std::isfinite(number))
            return number;
    }
    throw ValueError(std::string(what) + " is not a number");
}

std::string format_amount(const ordered_json& amount) {
    if (amount.is_string()) return AmountFormatter(amount.get<std::string>()).to_string(3, 0);
    if (amount.is_number()) return AmountFormatter(amount.get<double>()).to_string(3, 0);
    throw ValueError("Amount is not a number: " + json_dumps(amount));
}

// "0E-8" is how the node writes a zero balance.
ordered_json zero_as_number(ordered_json value) {
    if (value.is_string() && value.get_ref<const std::string&>() == "0E-8") return 0.0;
    return value;
}

// The first element of a list reply.
ordered_json first_of(const ordered_json& reply, const char* command) {
    if (!reply.is_array() || reply.empty()) throw RuntimeError(std::string(command) + " gave no answer");
    return reply.front();
}

// A given server ("host:port") as a server map without list data.
ordered_json given_server_map(const std::string& address, int default_port) {
    const auto colon = address.find(':');
    return ordered_json{{"ip", address.substr(0, colon)},
                        {"port", colon == std::string::npos ? std::to_string(default_port) : address.substr(colon + 1)},
                        {"load", "N/A"},
                        {"height", "N/A"}};
}

// "ip:port" of every well-formed server map.
std::vector<std::string> addresses_of(const ordered_json& maps) {
    std::vector<std::string> addresses;
    if (!maps.is_array()) return addresses;
    for (const ordered_json& map : maps) {
        if (!map.is_object() || !map.contains("ip") || !map["ip"].is_string() || !map.contains("port")) continue;
        addresses.push_back(server_map_address(map));
    }
    return addresses;
}

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    throw RuntimeError("Cannot find the user's home directory");
}

}  // namespace

std::vector<std::string> default_message_recipients() {
    return {
        "00000000000000000000000000000000000000000000000000000001",
        "00000000000000000000000000000000000000000000000000000002",
        "00000000000000000000000000000000000000000000000000000003",
        "00000000000000000000000000000000000000000000000000000004",
    };
}

QuarvelClient::QuarvelClient(std::vector<std::string> servers_list, std::shared_ptr<spdlog::logger> app_log,
                             const fs::path& wallet_file, bool verbose_, ClientSettings settings)
    : verbose(verbose_),
      app_log_(app_log ? std::move(app_log) : default_app_logger()),
      settings_(std::move(settings)),
      initial_servers_list_(servers_list),
      servers_list_(std::move(servers_list)) {
    load_wallet(wallet_file);
}

QuarvelClient::~QuarvelClient() = default;

double QuarvelClient::now() const {
    if (settings_.clock) return settings_.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- choosing the wallet server ---

std::pair<std::optional<std::string>, std::shared_ptr<Connection>> QuarvelClient::server_and_connection() const {
    const std::lock_guard lock(server_mutex_);
    return {current_server_, connection_};
}

void QuarvelClient::use_server(const std::optional<std::string>& server, std::shared_ptr<Connection> connection) {
    const std::lock_guard lock(server_mutex_);
    current_server_ = server;
    connection_ = std::move(connection);
}

std::optional<std::string> QuarvelClient::current_server() const { return server_and_connection().first; }

std::vector<std::string> QuarvelClient::initial_servers_list() const {
    const std::lock_guard lock(server_mutex_);
    return initial_servers_list_;
}

std::vector<std::string> QuarvelClient::servers_list() const {
    const std::lock_guard lock(server_mutex_);
    return servers_list_;
}

ordered_json QuarvelClient::full_servers_list() const {
    const std::lock_guard lock(server_mutex_);
    return full_servers_list_;
}

std::optional<std::string> QuarvelClient::get_server(int discovery_rounds) {
    const int default_port = settings_.discovery.benchmark.node_port;
    std::vector<std::string> candidates = initial_servers_list();
    ordered_json full = ordered_json::array();
    if (candidates.empty()) {
        full = get_wallet_servers_legacy({}, app_log_, kMinServerVersion, true, settings_.discovery, discovery_rounds);
        candidates = addresses_of(full);
    } else {
        for (const std::string& address : candidates) full.push_back(given_server_map(address, default_port));
    }
    {
        const std::lock_guard lock(server_mutex_);
        servers_list_ = candidates;
        full_servers_list_ = full;
    }
    if (verbose) console(json_dumps(ordered_json(candidates)));

    for (const std::string& server : candidates) {
        if (verbose) console("test server " + server);
        if (!connectible(server, default_port)) continue;
        if (verbose) console("connect server " + server);
        const auto [host, port] = convert_ip_port(server, default_port);
        // Server and connection change together, so that commands never go elsewhere than
        // the server shown; a failed connect leaves both as they were.
        use_server(server, std::make_shared<Connection>(host, port, verbose));
        return server;
    }
    use_server(std::nullopt, nullptr);
    return std::nullopt;
}

void QuarvelClient::refresh_server_list(int discovery_rounds) {
    const ordered_json previous = full_servers_list();
    if (!previous.is_array()) throw RuntimeError("There is no server list to refresh yet");
    ordered_json fresh =
        get_wallet_servers_legacy({}, app_log_, kMinServerVersion, true, settings_.discovery, discovery_rounds);
    const auto same_server = [](const ordered_json& a, const ordered_json& b) {
        return a.value("ip", ordered_json()) == b.value("ip", ordered_json()) &&
               a.value("port", ordered_json()) == b.value("port", ordered_json());
    };
    for (const ordered_json& old : previous) {
        if (!old.is_object()) continue;
        const bool listed =
            std::any_of(fresh.begin(), fresh.end(), [&](const ordered_json& s) { return same_server(s, old); });
        if (!listed) fresh.push_back(old);
    }
    set_server_lists(std::move(fresh));
}

std::optional<std::string> QuarvelClient::set_server(const std::string& ipport) {
    const int default_port = settings_.discovery.benchmark.node_port;
    if (!connectible(ipport, default_port)) {
        use_server(std::nullopt, nullptr);
        return std::nullopt;
    }
    if (verbose) console("connect server " + ipport);
    const auto [host, port] = convert_ip_port(ipport, default_port);
    use_server(ipport, std::make_shared<Connection>(host, port, verbose));
    return ipport;
}

void QuarvelClient::reset_servers(std::vector<std::string> initial_servers_list) {
    ordered_json full = ordered_json::array();
    for (const std::string& address : initial_servers_list)
        full.push_back(given_server_map(address, settings_.discovery.benchmark.node_port));
    {
        const std::lock_guard lock(server_mutex_);
        servers_list_ = initial_servers_list;
        initial_servers_list_ = std::move(initial_servers_list);
        full_servers_list_ = std::move(full);
        current_server_.reset();
        connection_.reset();
    }
    clear_cache();
}

void QuarvelClient::set_server_lists(ordered_json full_servers_list) {
    std::vector<std::string> addresses = addresses_of(full_servers_list);
    const std::lock_guard lock(server_mutex_);
    full_servers_list_ = std::move(full_servers_list);
    servers_list_ = std::move(addresses);
}

void QuarvelClient::reconnect() {
    std::optional<std::string> server;
    {
        const std::lock_guard lock(server_mutex_);
        connection_.reset();  // closed once no command in flight holds it any more
        server = current_server_;
    }
    if (!server) return;
    const auto [host, port] = convert_ip_port(*server, settings_.discovery.benchmark.node_port);
    auto connection = std::make_shared<Connection>(host, port, verbose);
    const std::lock_guard lock(server_mutex_);
    if (current_server_ == server) connection_ = std::move(connection);
}

// --- node commands ---

ordered_json QuarvelClient::command(const std::string& command, const std::optional<ordered_json>& options,
                                    std::optional<double> timeout) {
    std::shared_ptr<Connection> connection = server_and_connection().second;
    if (!connection) {
        get_server(kPageDiscoveryRounds);
        connection = server_and_connection().second;
    }
    if (verbose) console("command " + command + ", " + (options ? json_dumps(*options) : "None"));
    if (!connection) throw ConnectionError("No wallet server available");
    return connection->command(command, options, timeout.value_or(kReceiveTimeout));
}

std::optional<ordered_json> QuarvelClient::_get_cached(const std::string& key, double timeout_sec) const {
    const double current = now();
    const std::lock_guard lock(cache_mutex_);
    const auto it = cache_.find(key);
    if (it == cache_.end() || it->second.first + timeout_sec < current) return std::nullopt;
    return it->second.second;
}

void QuarvelClient::_set_cache(const std::string& key, ordered_json value) {
    const double current = now();
    const std::lock_guard lock(cache_mutex_);
    cache_[key] = {current, std::move(value)};
}

void QuarvelClient::clear_cache() {
    const std::lock_guard lock(cache_mutex_);
    cache_.clear();
}

ordered_json QuarvelClient::status() {
    if (const auto cached = _get_cached("status"); cached && json_truthy(*cached)) return *cached;
    try {
        ordered_json reply = command("statusjson");
        if (!reply.is_object()) throw RuntimeError("statusjson reply is not a JSON object: " + reply_text(reply));
        reply["uptime_human"] = uptime_human(reply.contains("uptime") ? reply["uptime"] : ordered_json());
        try {
            reply["extended"] = command("wstatusget");
        } catch (const std::exception&) {
            reply["extended"] = nullptr;
        }
        double drift = 0;
        if (reply.contains("server_timestamp"))
            drift = now() - as_number(reply["server_timestamp"], "server_timestamp");
        time_drift_.store(drift);
        reply["time_drift"] = drift;
        _set_cache("status", reply);
        return reply;
    } catch (const std::exception& e) {
        console(e.what());
        return ordered_json::object();
    }
}

ordered_json QuarvelClient::info() const {
    ordered_json map;
    map["wallet"] = wallet_file_ ? ordered_json(wallet_file_->string()) : ordered_json();
    map["address"] = address_ ? ordered_json(*address_) : ordered_json();
    const std::lock_guard lock(server_mutex_);
    map["server"] = current_server_ ? ordered_json(*current_server_) : ordered_json();
    map["servers_list"] = servers_list_;
    map["full_servers_list"] = full_servers_list_;
    map["connected"] = connection_ && connection_->connected();
    return map;
}

ordered_json QuarvelClient::wallet(bool /*full*/) { return wallet_ ? wallet_->info() : ordered_json(); }

fs::path QuarvelClient::user_subdir(const std::string& subdir) {
    const fs::path path = home_directory() / subdir;
    ensure_private_dir(path);
    return path;
}

ordered_json QuarvelClient::list_wallets(const fs::path& scan_dir) const {
    const QuarvelWallet no_wallet(fs::path{}, verbose);
    const WalletBase& previewer = wallet_ ? *wallet_ : static_cast<const WalletBase&>(no_wallet);
    ordered_json previews = ordered_json::array();
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(scan_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".der") && entry.is_regular_file())
                previews.push_back(previewer.wallet_preview(scan_dir / name));
        }
    } catch (const fs::filesystem_error& e) {
        throw RuntimeError("Cannot list the wallets in '" + scan_dir.string() + "': " + e.code().message());
    }
    return previews;
}

// --- aliases ---

void QuarvelClient::set_alias_cache_file(const fs::path& filename) {
    alias_cache_file_ = filename;
    if (!fs::exists(filename)) return;
    try {
        const ordered_json doc = ordered_json::parse(read_file(filename));
        if (!doc.is_object()) throw ValueError("not a JSON object");
        std::map<std::string, std::pair<std::string, double>> loaded;
        for (const auto& [address, entry] : doc.items()) {
            // entries of another shape are dropped rather than trusted
            if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_number())
                loaded[address] = {entry[0].get<std::string>(), entry[1].get<double>()};
        }
        alias_cache_ = std::move(loaded);
    } catch (const std::exception& e) {
        app_log_->warn("Alias cache {} is unreadable ({}), starting with an empty one", filename.string(), e.what());
    }
}

void QuarvelClient::save_alias_cache() const {
    if (!alias_cache_file_) return;
    ordered_json doc = ordered_json::object();
    for (const auto& [address, entry] : alias_cache_) doc[address] = ordered_json::array({entry.first, entry.second});
    try {
        write_file_atomic(*alias_cache_file_, json_dumps(doc));
    } catch (const std::exception& e) {
        // the aliases themselves are good; only their reuse after a restart is lost
        app_log_->error("Could not save the alias cache: {}", e.what());
    }
}

std::map<std::string, std::string> QuarvelClient::get_aliases_of(const std::vector<std::string>& addresses) {
    const double current = now();
    const std::set<std::string> distinct(addresses.begin(), addresses.end());
    std::map<std::string, std::string> aliases;
    std::vector<std::string> asked;
    for (const std::string& address : distinct) {
        const auto it = alias_cache_.find(address);
        if (it != alias_cache_.end() && it->second.second > current)
            aliases[address] = it->second.first;
        else
            asked.push_back(address);
    }

    const ordered_json reply = command("aliasesget", ordered_json::array({ordered_json(asked)}));
    if (reply.is_array()) {
        for (std::size_t i = 0; i < asked.size() && i < reply.size(); ++i) {
            if (!reply[i].is_string()) continue;
            const std::string alias = reply[i].get<std::string>();
            const double expiry = current + (alias == asked[i] ? kNoAliasSeconds : kAliasSeconds);
            alias_cache_[asked[i]] = {alias, expiry};
            aliases[asked[i]] = alias;
        }
    }
    save_alias_cache();
    return aliases;
}

bool QuarvelClient::has_alias(const std::string& address) {
    const auto aliases = get_aliases_of({address});
    const auto it = aliases.find(address);
    return it != aliases.end() && !it->second.empty() && it->second != address;
}

ordered_json QuarvelClient::alias_exists(const std::string& alias) {
    const bool cached = std::any_of(alias_cache_.begin(), alias_cache_.end(),
                                    [&](const auto& entry) { return entry.second.first == alias; });
    if (cached) return true;
    return command("aliascheck", ordered_json::array({alias}));
}

// --- balances and transactions ---

ordered_json QuarvelClient::latest_transactions(int num, int offset, bool for_display, bool mempool_included) {
    if (!address_ || !wallet_) return ordered_json::array();
    const std::string& address = *address_;
    const std::string key = "tx:" + address + ":" + std::to_string(num) + ":" + std::to_string(offset) + ":" +
                            (mempool_included ? "1" : "0");
    if (const auto cached = _get_cached(key); cached && json_truthy(*cached)) return *cached;

    ordered_json chain = ordered_json::array();
    try {
        const ordered_json reply = offset == 0
                                       ? command("addlistlim", ordered_json::array({address, num}))
                                       : command("addlistlimfrom", ordered_json::array({address, num, offset}));
        if (!reply.is_array()) throw RuntimeError("no transaction list: " + reply_text(reply));
        chain = reply;
    } catch (const std::exception& e) {
        app_log_->warn("Error {} latest_transactions {}", e.what(), address);
    }

    ordered_json transactions = ordered_json::array();
    if (mempool_included) {
        try {
            const ordered_json mempool =
                command("mpgetfor", ordered_json::array({address}), kMempoolTimeout);
            if (!mempool.is_array()) throw RuntimeError("no mempool list: " + reply_text(mempool));
            transactions = mempool;
        } catch (const std::exception& e) {
            app_log_->warn("Error {} mpgetfor {}", e.what(), address);
        }
    }
    for (const ordered_json& tx : chain) transactions.push_back(tx);

    ordered_json formatted = ordered_json::array();
    for (const ordered_json& tx : transactions) formatted.push_back(TxFormatter(tx).to_json(for_display));
    _set_cache(key, formatted);
    return formatted;
}

ordered_json QuarvelClient::balance(bool for_display) {
    if (!address_ || !wallet_) return "N/A";
    const std::string key = "balance:" + *address_;
    ordered_json value;
    try {
        if (const auto cached = _get_cached(key); cached && json_truthy(*cached)) {
            value = *cached;
        } else {
            value = first_of(command("balanceget", ordered_json::array({*address_})), "balanceget");
            _set_cache(key, value);
        }
        if (for_display) value = format_amount(value);
    } catch (const std::exception& e) {
        app_log_->error("Error {} balance {}", e.what(), *address_);
        return "N/A";
    }
    return zero_as_number(std::move(value));
}

ordered_json QuarvelClient::global_balance(bool for_display) {
    const QuarvelMultiWallet& multi = multiwallet();
    if (!address_) return "N/A";
    ordered_json total;
    try {
        ordered_json addresses = ordered_json::array();
        for (const ordered_json& record : multi.addresses()) addresses.push_back(record.at("address"));
        total = first_of(command("globalbalanceget", ordered_json::array({addresses})), "globalbalanceget");
    } catch (const std::exception&) {
        total = -1;
    }
    if (for_display) total = format_amount(total);
    return zero_as_number(std::move(total));
}

ordered_json QuarvelClient::all_balances(bool for_display) {
    const QuarvelMultiWallet& multi = multiwallet();
    if (!address_) return "N/A";
    ordered_json balances = ordered_json::object();
    for (int pass = 0; pass < kBalancePasses; ++pass) {
        for (const ordered_json& record : multi.addresses()) {
            const std::string address = record.at("address").get<std::string>();
            if (balances.contains(address)) continue;
            try {
                balances[address] = first_of(command("balanceget", ordered_json::array({address})), "balanceget");
            } catch (const std::exception& e) {
                console(std::string("Error ") + e.what() + " all_balances");
                break;
            }
        }
    }
    if (for_display)
        for (auto& [address, value] : balances.items()) value = format_amount(value);
    return balances;
}

// --- the wallet and its key ---

bool QuarvelClient::reject_empty_message_for(const std::string& address, const std::vector<std::string>& recipients) {
    return std::find(recipients.begin(), recipients.end(), address) != recipients.end();
}

WalletBase& QuarvelClient::require_wallet() const {
    if (!wallet_) throw RuntimeError("No wallet is loaded");
    return *wallet_;
}

QuarvelMultiWallet& QuarvelClient::multiwallet() const {
    auto* multi = dynamic_cast<QuarvelMultiWallet*>(wallet_.get());
    if (multi == nullptr) throw RuntimeError("Not a Multiwallet");
    return *multi;
}

std::optional<std::string> QuarvelClient::send(const std::string& recipient, double amount,
                                               const std::string& operation, const std::string& data) {
    std::vector<std::string> ignored;
    return send(recipient, amount, operation, data, ignored);
}

std::optional<std::string> QuarvelClient::send(const std::string& recipient, double amount,
                                               const std::string& operation, const std::string& data,
                                               std::vector<std::string>& error_reply) {
    try {
        double timestamp = now();
        // a server whose clock is behind would refuse a transaction from its future
        if (const double drift = time_drift(); drift > 0) timestamp -= drift + kDriftMargin;
        WalletBase& wallet = require_wallet();
        const std::string public_key = wallet.get_encoded_pubkey();
        if (!address_) throw RuntimeError("No address is selected");
        const auto signature = wallet.sign_encoded(timestamp, *address_, recipient, amount, operation, data);
        if (!signature) throw RuntimeError("The transaction signature did not verify");
        const std::string txid = signature->substr(0, TxFormatter::kTxidLength);

        const ordered_json transaction = ordered_json::array(
            {fixed(timestamp, 2), *address_, recipient, fixed(amount, 8), *signature, public_key, operation, data});
        ordered_json reply;
        try {
            reply = command("mpinsert", ordered_json::array({transaction}));
        } catch (const std::exception&) {
            if (node_holds_transaction(*signature)) return txid;  // taken before the connection broke
            throw;
        }
        if (verbose) console("Server replied '" + reply_text(reply) + "'");
        const bool success = json_truthy(reply) && (reply.is_array() ? reply.back() : reply) == "Success";
        if (!success && node_holds_transaction(*signature)) {
            console("Server replied '" + reply_text(reply) + "', but it holds the transaction " + txid);
            return txid;
        }
        if (!json_truthy(reply)) {
            console("Server timeout");
            error_reply.push_back("Server timeout");
            return std::nullopt;
        }
        const ordered_json& last = reply.is_array() ? reply.back() : reply;
        if (last != "Success") {
            console("Error '" + reply_text(reply) + "'");
            error_reply.push_back(reply_text(last));
            return std::nullopt;
        }
        return txid;
    } catch (const std::exception& e) {
        console(e.what());
        console("Error sending the transaction to " + recipient);
        return std::nullopt;
    }
}

bool QuarvelClient::node_holds_transaction(const std::string& signature) {
    if (!address_) return false;
    const std::pair<const char*, ordered_json> questions[] = {
        {"mpgetfor", ordered_json::array({*address_})},
        {"addlistlim", ordered_json::array({*address_, kHeldTransactionRows})},
    };
    for (const auto& [name, options] : questions) {
        try {
            const ordered_json rows = command(name, options, kMempoolTimeout);
            if (!rows.is_array()) continue;
            for (const ordered_json& row : rows) {
                if (row.is_array() && std::find(row.begin(), row.end(), signature) != row.end()) return true;
            }
        } catch (const std::exception&) {
            // no answer is no proof: the send stays failed
        }
    }
    return false;
}

std::optional<std::string> QuarvelClient::sign(const std::string& message) {
    try {
        const WalletKey& key = require_wallet().key();
        const MessageKeyCopy copy(key);
        return sign_message_with_key(message, copy.get(), key.type);
    } catch (const std::exception& e) {
        console(e.what());
        throw;
    }
}

std::string QuarvelClient::decrypt(const std::string& message) {
    try {
        const WalletKey& key = require_wallet().key();
        const MessageKeyCopy copy(key);
        return decrypt_message_with_key(message, copy.get(), key.type);
    } catch (const std::exception& e) {
        console(e.what());
        throw;
    }
}

std::string QuarvelClient::encrypt(const std::string& message, const std::string& recipient) {
    try {
        std::optional<ordered_json> public_key;
        std::string last_error = "None";
        for (int attempt = 0; attempt < 2 && !public_key; ++attempt) {
            try {
                public_key = command("pubkeyget", ordered_json::array({recipient}), kPubkeyTimeout);
            } catch (const ConnectionError& e) {
                last_error = e.what();
                reconnect();
            }
        }
        if (!public_key || public_key->is_null())
            throw RuntimeError("Could not fetch recipient public key: " + last_error);
        return encrypt_message_with_pubkey(message, nlohmann::json(*public_key));
    } catch (const std::exception& e) {
        console(e.what());
        throw;
    }
}

void QuarvelClient::install_wallet(std::unique_ptr<WalletBase> wallet, const fs::path& path) {
    wallet_ = std::move(wallet);
    wallet_file_ = path;
    // any address differs from the previous wallet's, whose cached answers must go
    if (wallet_->address()) clear_cache();
    address_ = wallet_->address();
}

void QuarvelClient::load_wallet(const fs::path& wallet_file) {
    install_wallet(std::make_unique<QuarvelWallet>(wallet_file, verbose), wallet_file);
}

void QuarvelClient::load_multi_wallet(const fs::path& wallet_file) {
    auto wallet = std::make_unique<QuarvelMultiWallet>(wallet_file, verbose);
    // a wallet is never left without an address (saved, not selected)
    if (!wallet->locked() && wallet->addresses().empty()) wallet->new_address("default", "", "", "RSA");
    install_wallet(std::move(wallet), wallet_file);
}

void QuarvelClient::set_address(const std::string& address) {
    QuarvelMultiWallet& multi = multiwallet();
    multi.set_address(address);
    if (address_ != multi.address()) clear_cache();
    address_ = multi.address();
}

bool QuarvelClient::new_wallet(const fs::path& wallet_file) {
    // new_ needs no loaded key: an empty wallet object does not read an existing file
    return QuarvelWallet(fs::path{}, verbose).new_(wallet_file);
}

void QuarvelClient::use_no_wallet(const std::string& placeholder_address) {
    wallet_file_.reset();
    address_ = placeholder_address;
}

}  // namespace qv
