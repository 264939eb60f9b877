#pragma once
// QuarvelClient: the one object through which the pages reach the wallet server and the
// active wallet. It picks a wallet server (given ones, or the list service), sends node
// commands with a short-lived cache in front, asks for balances, transactions and
// aliases, and signs, sends and encrypts with the active wallet's current key.
//
// Threads: the pages use the client from the web server's event-loop thread while the
// background connect thread selects servers and clears the cache. The server fields and
// the cache are guarded by locks held only while they are read or replaced, never across
// network I/O; a command holds its Connection by shared_ptr, so a connection replaced
// meanwhile stays alive until the command in flight has finished on it. The wallet, the
// current address and the alias cache belong to the event-loop thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api.h"
#include "client/wallet_base.h"

namespace spdlog {
class logger;
}

namespace qv {

class Connection;
class QuarvelMultiWallet;

constexpr const char* kClientVersion = "0.0.55";
// Oldest wallet-server version that the client accepts from the list service.
constexpr const char* kMinServerVersion = "0.1.5";
// Seconds a cached node answer is served.
constexpr double kCacheSeconds = 30;

// Recipients that refuse a transaction without a message (data). These defaults are
// placeholders: RSA-form addresses (56 lower-case hexadecimal characters) that belong to
// no key; an installation replaces them with the services that need a message:
//   00000000000000000000000000000000000000000000000000000001
//   00000000000000000000000000000000000000000000000000000002
//   00000000000000000000000000000000000000000000000000000003
//   00000000000000000000000000000000000000000000000000000004
std::vector<std::string> default_message_recipients();

struct ClientSettings {
    ServerListSettings discovery;
    std::vector<std::string> message_recipients = default_message_recipients();
    // Wall-clock seconds since the Unix epoch, for the cache, the clock drift, the alias
    // expiries and transaction timestamps; the system clock when empty (tests inject one).
    std::function<double()> clock;
};

class QuarvelClient {
public:
    // servers_list: forced or custom servers ("host:port"); empty means discovery through
    // the list service. No network traffic here. wallet_file "" loads no wallet file.
    explicit QuarvelClient(std::vector<std::string> servers_list = {},
                           std::shared_ptr<spdlog::logger> app_log = nullptr,
                           const std::filesystem::path& wallet_file = "", bool verbose = false,
                           ClientSettings settings = {});
    ~QuarvelClient();
    QuarvelClient(const QuarvelClient&) = delete;
    QuarvelClient& operator=(const QuarvelClient&) = delete;

    // --- choosing the wallet server ---

    // Fills the server lists (given servers, or the list service) and selects the first
    // server that accepts a TCP connection; nullopt when none does. A failure of the list
    // service or of the connection to the selected server goes to the caller, and then
    // the server in use stays as it was.
    std::optional<std::string> get_server(int discovery_rounds = kBackgroundDiscoveryRounds);
    // Asks the list service again; servers listed before and missing now go to the end.
    // RuntimeError when no list has been made yet.
    void refresh_server_list(int discovery_rounds = kPageDiscoveryRounds);
    // Selects a server by hand: the address when it answers; nullopt (and no server in
    // use) when it does not.
    std::optional<std::string> set_server(const std::string& ipport);
    // Replaces the given servers (the application's custom server, or none for discovery)
    // and forgets the server in use and the cache; the next command selects again.
    void reset_servers(std::vector<std::string> initial_servers_list);
    // Replaces the candidates with a list of server maps obtained elsewhere (the network
    // page's list).
    void set_server_lists(nlohmann::ordered_json full_servers_list);

    std::optional<std::string> current_server() const;
    std::vector<std::string> initial_servers_list() const;
    std::vector<std::string> servers_list() const;
    // Server maps; null until the first selection.
    nlohmann::ordered_json full_servers_list() const;

    // --- node commands ---

    // Sends one command through the current server, selecting one (one discovery round)
    // when there is none; ConnectionError "No wallet server available" when none can be
    // had. timeout: receive limit in seconds, 45 when not given. Wire errors go to the
    // caller.
    nlohmann::ordered_json command(const std::string& command,
                                   const std::optional<nlohmann::ordered_json>& options = std::nullopt,
                                   std::optional<double> timeout = std::nullopt);

    // The command cache: a value is served while it is at most timeout_sec seconds old.
    std::optional<nlohmann::ordered_json> _get_cached(const std::string& key, double timeout_sec = kCacheSeconds) const;
    void _set_cache(const std::string& key, nlohmann::ordered_json value);
    void clear_cache();

    // The server's "statusjson" object plus "uptime_human", "extended" ("wstatusget", or
    // null) and "time_drift"; cached. Never fails: an empty object when it cannot be had.
    nlohmann::ordered_json status();
    // {"wallet", "address", "server", "servers_list", "full_servers_list", "connected"}.
    nlohmann::ordered_json info() const;
    // The active wallet's info map (null without a wallet); `full` has no effect.
    nlohmann::ordered_json wallet(bool full = false);
    // Local clock minus the server's clock, in seconds, from the last status; 0 before.
    double time_drift() const { return time_drift_.load(); }

    // The folder in the user's home directory, created (owner only) when missing.
    static std::filesystem::path user_subdir(const std::string& subdir);
    // Previews of the "*.der" files of the folder, in the folder's own order.
    nlohmann::ordered_json list_wallets(const std::filesystem::path& scan_dir = "wallets") const;

    // --- balances, transactions and aliases ---

    // Loads the alias cache from the file when it exists and writes it there after each
    // lookup. An unreadable file is logged and replaced by the next write.
    void set_alias_cache_file(const std::filesystem::path& filename);
    // Address to alias for each distinct address; a node failure goes to the caller.
    std::map<std::string, std::string> get_aliases_of(const std::vector<std::string>& addresses);
    // True when the node knows an alias for the address other than the address itself.
    bool has_alias(const std::string& address);
    // true when the alias is in the alias cache, else the node's "aliascheck" answer.
    nlohmann::ordered_json alias_exists(const std::string& alias);

    // The current address's transactions (mempool ones first when asked), formatted; an
    // empty list without an address. Cached.
    nlohmann::ordered_json latest_transactions(int num = 10, int offset = 0, bool for_display = false,
                                               bool mempool_included = false);
    // The current address's balance as the node gives it (or formatted), "N/A" when it
    // cannot be had. Cached.
    nlohmann::ordered_json balance(bool for_display = false);
    // The total of the multi-address wallet's addresses; -1 when the node fails.
    nlohmann::ordered_json global_balance(bool for_display = false);
    // Address to balance for the multi-address wallet's addresses; addresses the node
    // failed to answer for in three passes are missing.
    nlohmann::ordered_json all_balances(bool for_display = false);

    // --- the wallet and its key ---

    static bool reject_empty_message_for(const std::string& address,
                                         const std::vector<std::string>& recipients = default_message_recipients());

    // Signs and submits a transaction: the transaction id, or nullopt. The node's refusal
    // text, or "Server timeout", is appended to error_reply; other failures are printed.
    // A send that seems to fail once the transaction went out counts as sent when the node
    // then lists it for the address (its reply may be lost after it took the transaction,
    // and the connection's one retry is refused as a known transaction).
    std::optional<std::string> send(const std::string& recipient, double amount, const std::string& operation,
                                    const std::string& data, std::vector<std::string>& error_reply);
    std::optional<std::string> send(const std::string& recipient, double amount, const std::string& operation = "",
                                    const std::string& data = "");
    // The current key's signature of the message; nullopt when an RSA signature fails its
    // own check. Failures are printed and raised.
    std::optional<std::string> sign(const std::string& message);
    // The message encrypted to the recipient's public key as the node knows it.
    std::string encrypt(const std::string& message, const std::string& recipient);
    std::string decrypt(const std::string& message);

    // Make a legacy key file, or the multi-address file, the active wallet. A load that
    // fails leaves the previous wallet active.
    void load_wallet(const std::filesystem::path& wallet_file = "wallet.der");
    void load_multi_wallet(const std::filesystem::path& wallet_file = "wallet.json");
    // Selects an address of the multi-address wallet.
    void set_address(const std::string& address);
    // A new legacy key file; false when the file exists. The active wallet stays.
    bool new_wallet(const std::filesystem::path& wallet_file = "wallet.der");
    // The application's no-wallet mode: no wallet file, a placeholder address.
    void use_no_wallet(const std::string& placeholder_address);

    const std::optional<std::string>& address() const { return address_; }
    const std::optional<std::filesystem::path>& wallet_file() const { return wallet_file_; }
    // The active wallet; null only when none was loaded.
    WalletBase* active_wallet() const { return wallet_.get(); }
    // The active wallet as the multi-address kind; RuntimeError "Not a Multiwallet".
    QuarvelMultiWallet& multiwallet() const;
    const std::shared_ptr<spdlog::logger>& app_log() const { return app_log_; }

    const bool verbose;

private:
    double now() const;
    // The server in use and its connection, read together.
    std::pair<std::optional<std::string>, std::shared_ptr<Connection>> server_and_connection() const;
    void use_server(const std::optional<std::string>& server, std::shared_ptr<Connection> connection);
    // Drops the connection and, when a server is in use, connects to it anew.
    void reconnect();
    void install_wallet(std::unique_ptr<WalletBase> wallet, const std::filesystem::path& path);
    WalletBase& require_wallet() const;
    void save_alias_cache() const;
    // Whether the node's mempool or latest transactions of the current address hold a
    // transaction with this signature; false when it cannot tell.
    bool node_holds_transaction(const std::string& signature);

    std::shared_ptr<spdlog::logger> app_log_;
    ClientSettings settings_;

    mutable std::mutex server_mutex_;  // guards the fields up to connection_
    std::vector<std::string> initial_servers_list_;
    std::vector<std::string> servers_list_;
    nlohmann::ordered_json full_servers_list_;  // null until the first selection
    std::optional<std::string> current_server_;
    std::shared_ptr<Connection> connection_;

    mutable std::mutex cache_mutex_;
    std::map<std::string, std::pair<double, nlohmann::ordered_json>> cache_;
    std::atomic<double> time_drift_{0};

    std::unique_ptr<WalletBase> wallet_;
    std::optional<std::filesystem::path> wallet_file_;
    std::optional<std::string> address_;

    // address -> (alias, expiry in seconds since the epoch)
    std::map<std::string, std::pair<std::string, double>> alias_cache_;
    std::optional<std::filesystem::path> alias_cache_file_;
};

}  // namespace qv
