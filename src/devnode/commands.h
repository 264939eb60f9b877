#pragma once
// The wallet-server commands that the node answers, and the shapes of their replies.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devnode/ledger.h"

namespace qv::devnode {

// The version that this node reports as a wallet server (wallets want 0.1.5 or later).
inline constexpr const char* kServerVersion = "0.1.6";

// What the status replies report besides the ledger.
struct NodeState {
    std::string host;
    int port = 0;
    int max_clients = 0;
    double block_interval = 0;
    double clock_offset = 0;  // seconds added to the system clock
    double started = 0;       // node time at start
    std::atomic<int> clients{0};

    // Seconds since the Unix epoch by the node's clock.
    double now() const;
};

// The number of options that follow the command's name, or nullopt for an unknown command.
std::optional<std::size_t> command_arity(const std::string& name);

// The reply to a known command. Options of the wrong kind give {"error": text}.
nlohmann::ordered_json run_command(const std::string& name, const std::vector<nlohmann::ordered_json>& options,
                                   Ledger& ledger, const NodeState& state);

// {"error": text}: never a list, so a client that reads the first element of a
// list-shaped reply fails on it instead of taking a wrong value.
nlohmann::ordered_json error_reply(const std::string& text);

}  // namespace qv::devnode
