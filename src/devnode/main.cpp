// quarvel-devnode: a local wallet server with a real ledger, for development and tests.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/util.h"
#include "common/errors.h"
#include "common/files.h"
#include "devnode/amounts.h"
#include "devnode/commands.h"
#include "devnode/faults.h"
#include "devnode/ledger.h"
#include "devnode/list_server.h"
#include "devnode/wire_server.h"

namespace qv::devnode {
namespace {

using Json = nlohmann::ordered_json;

struct Options {
    int port = 5658;
    std::string listen = "127.0.0.1";
    std::string data;
    std::vector<std::string> fund;
    std::vector<std::string> fund_wallets;
    std::string fund_amount = "1000";
    double block_interval = 10;
    std::optional<int> http_port;
    std::vector<std::string> faults;
    int max_clients = 100;
    double clock_offset = 0;
};

std::int64_t amount_units(const std::string& text, const std::string& option) {
    const auto units = parse_units(text);
    if (!units || *units == 0) throw ValueError(option + ": '" + text + "' is not a positive amount");
    return *units;
}

Funding parse_fund(const std::string& entry) {
    const auto eq = entry.rfind('=');
    if (eq == std::string::npos) throw ValueError("--fund: '" + entry + "' is not ADDRESS=AMOUNT");
    Funding funding{entry.substr(0, eq), amount_units(entry.substr(eq + 1), "--fund")};
    if (!QuarvelUtil::valid_address(funding.address))
        throw ValueError("--fund: '" + funding.address + "' is not a valid address");
    return funding;
}

// Every address of a plain multi-address wallet file.
std::vector<std::string> wallet_addresses(const std::string& path) {
    Json wallet;
    try {
        wallet = Json::parse(read_file(path));
    } catch (const Json::exception& e) {
        throw ValueError("--fund-wallet: '" + path + "' is not a wallet file: " + e.what());
    }
    if (!wallet.is_object() || !wallet.contains("addresses") || !wallet["addresses"].is_array())
        throw ValueError("--fund-wallet: '" + path + "' is not a wallet file");
    if (wallet.value("encrypted", false))
        throw ValueError("--fund-wallet: '" + path + "' is encrypted; only a plain wallet file can be read");
    std::vector<std::string> addresses;
    for (const auto& record : wallet["addresses"]) {
        if (!record.is_object() || !record.contains("address") || !record["address"].is_string())
            throw ValueError("--fund-wallet: '" + path + "' holds an address record without an address");
        addresses.push_back(record["address"].get<std::string>());
    }
    return addresses;
}

std::vector<Funding> funding_of(const Options& options) {
    std::vector<Funding> funding;
    for (const auto& entry : options.fund) funding.push_back(parse_fund(entry));
    if (!options.fund_wallets.empty()) {
        const auto units = amount_units(options.fund_amount, "--fund-amount");
        for (const auto& path : options.fund_wallets)
            for (auto& address : wallet_addresses(path)) funding.push_back({std::move(address), units});
    }
    return funding;
}

// Makes a block of the mempool at every interval, on its own thread.
class BlockMaker {
public:
    BlockMaker(Ledger& ledger, const NodeState& state, double interval)
        : thread_([this, &ledger, &state, interval] { run(ledger, state, interval); }) {}
    ~BlockMaker() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    BlockMaker(const BlockMaker&) = delete;
    BlockMaker& operator=(const BlockMaker&) = delete;

private:
    void run(Ledger& ledger, const NodeState& state, double interval) {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::duration<double>(interval), [this] { return stopping_; })) {
            lock.unlock();
            try {
                ledger.make_block(state.now());
            } catch (const std::exception& e) {
                std::cerr << "quarvel-devnode: no block made: " << e.what() << std::endl;
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

std::string ledger_path(const Options& options) {
    if (options.data.empty()) return ":memory:";
    // Created when missing; an existing folder keeps its permissions (the ledger holds
    // only public chain data).
    std::filesystem::create_directories(options.data);
    return (std::filesystem::path(options.data) / "ledger.sqlite3").string();
}

int run(const Options& options) {
    // Signals are taken by sigwait below; every thread inherits this mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Fault> faults;
    for (const auto& text : options.faults) faults.push_back(parse_fault(text));
    FaultPlan fault_plan(std::move(faults));
    const auto funding = funding_of(options);

    Ledger ledger(ledger_path(options));
    NodeState state;
    state.clock_offset = options.clock_offset;
    state.started = state.now();
    if (!ledger.has_genesis()) {
        ledger.create_genesis(funding, state.now());
    } else if (!funding.empty()) {
        std::cerr << "quarvel-devnode: the ledger exists already; funding applies to a new ledger only" << std::endl;
    }

    WireServer wire(options.listen, options.port, ledger, state, fault_plan);
    state.host = options.listen;
    state.port = wire.port();
    state.max_clients = options.max_clients;
    state.block_interval = options.block_interval;

    std::optional<ListServer> http;
    if (options.http_port) {
        // Wallets connect to the listed address: a wildcard listener is reached on loopback.
        const std::string listed = options.listen == "0.0.0.0" ? "127.0.0.1" : options.listen;
        http.emplace(options.listen, *options.http_port, [&ledger, &state, listed] {
            return Json::array({Json{{"label", "quarvel-devnode"},
                                     {"active", true},
                                     {"version", kServerVersion},
                                     {"clients", state.clients.load()},
                                     {"total_slots", state.max_clients},
                                     {"ip", listed},
                                     {"port", state.port},
                                     {"height", ledger.tip().height}}});
        });
        http->start();
        std::cout << "quarvel-devnode HTTP listening on " << options.listen << ":" << http->port() << std::endl;
    }
    wire.start();
    BlockMaker blocks(ledger, state, options.block_interval);
    std::cout << "quarvel-devnode listening on " << options.listen << ":" << wire.port() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "quarvel-devnode stopping" << std::endl;
    wire.stop();
    if (http) http->stop();
    return 0;
}

}  // namespace
}  // namespace qv::devnode

int main(int argc, char** argv) {
    qv::devnode::Options options;
    CLI::App app{"quarvel-devnode: a local wallet server with a real ledger, for development and tests"};
    app.add_option("--port", options.port, "Port of the wallet-server protocol (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--listen", options.listen, "Address to listen on")->capture_default_str();
    app.add_option("--data", options.data, "Folder of the ledger (without it the ledger lives in memory)");
    app.add_option("--fund", options.fund, "ADDRESS=AMOUNT paid by the genesis block of a new ledger (repeatable)");
    app.add_option("--fund-wallet", options.fund_wallets,
                   "Plain wallet file whose every address the genesis block of a new ledger pays (repeatable)");
    app.add_option("--fund-amount", options.fund_amount, "Amount paid to each address of --fund-wallet")
        ->capture_default_str();
    app.add_option("--block-interval", options.block_interval, "Seconds between blocks made from the mempool")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--http-port", options.http_port, "Port of the server-list endpoints (0: any free port)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--fault", options.faults,
                   "Misbehave for tests: KIND[:SECONDS][@COMMAND][#TIMES] with KIND late, close, bad-header, "
                   "trickle, eof-body or bad-json (repeatable)");
    app.add_option("--max-clients", options.max_clients, "Connections served at once")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--clock-offset", options.clock_offset, "Seconds added to the system clock (a node whose clock is off)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        return qv::devnode::run(options);
    } catch (const std::exception& e) {
        std::cerr << "quarvel-devnode: " << e.what() << std::endl;
        return 1;
    }
}
