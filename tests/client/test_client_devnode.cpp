// The client against a real wallet server process (quarvel-devnode) and its list endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/client.h"
#include "client/multiwallet.h"
#include "client/rpcconnections.h"
#include "devnode.h"
#include "fakes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::CapturedLog;
using test::closed_port;
using test::DevNode;
using test::TempDir;

class ClientDevnode : public ::testing::Test {
protected:
    void SetUp() override {
        QuarvelMultiWallet wallet(wallet_file);
        wallet.new_address("a", "", "", "ECDSA");
        wallet.new_address("b", "", "", "ED25519");
        for (const auto& record : wallet.addresses()) addresses.push_back(record["address"]);
    }
    void TearDown() override { set_ltimeout(45); }

    // A node whose genesis pays 100 to each address of the wallet.
    std::vector<std::string> node_args(std::vector<std::string> extra) const {
        std::vector<std::string> args{"--fund-wallet", wallet_file.string(), "--fund-amount", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    ClientSettings settings() const {
        ClientSettings s;
        s.discovery.benchmark.node_port = closed_port();
        s.discovery.sleep = [](std::chrono::milliseconds) {};
        return s;
    }
    // A client on the node with `address` selected.
    std::unique_ptr<QuarvelClient> client_on(const DevNode& node, const std::string& address) {
        auto client = std::make_unique<QuarvelClient>(std::vector<std::string>{node.ipport()}, log.logger(), "",
                                                      false, settings());
        client->load_multi_wallet(wallet_file);
        client->set_address(address);
        return client;
    }

    TempDir dir;
    fs::path wallet_file = dir / "wallet.json";
    std::vector<std::string> addresses;
    CapturedLog log;
};

TEST_F(ClientDevnode, DiscoveryFromTheListEndpoints) {
    DevNode node(node_args({"--http-port", "0"}));
    const std::string origin = "http://127.0.0.1:" + std::to_string(node.http_port());

    ClientSettings s = settings();
    s.discovery.primary_list_url = origin;
    const ordered_json servers = get_wallet_servers_legacy({}, log.logger(), kMinServerVersion, true, s.discovery);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(server_map_address(servers[0]), node.ipport());
    EXPECT_TRUE(servers[0]["load"].is_string());

    QuarvelClient client({}, log.logger(), "", false, s);
    EXPECT_EQ(client.get_server(), node.ipport());
    EXPECT_EQ(client.status()["walletversion"], "0.1.6");

    // the backup endpoint when the primary does not answer
    s.discovery.primary_list_url = "http://127.0.0.1:" + std::to_string(closed_port());
    s.discovery.backup_list_url = origin;
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), kMinServerVersion, false, s.discovery),
              ordered_json::array({node.ipport()}));
    EXPECT_EQ(log.count("getting Server list from primary API"), 1);
}

TEST_F(ClientDevnode, DiscoveryByBenchmarkAndTheLocalNode) {
    DevNode node(node_args({}));
    ServerListSettings s = settings().discovery;  // no list endpoints
    EXPECT_EQ(get_wallet_servers_legacy({node.ipport()}, log.logger(), "0", false, s),
              ordered_json::array({node.ipport()}));
    EXPECT_EQ(log.count("Result for " + node.ipport() + ", low load - unmodified"), 1);
    EXPECT_EQ(ltimeout(), kBenchmarkWireTimeout);

    s.benchmark.node_port = node.port();  // the node on the normal-node port
    EXPECT_EQ(get_wallet_servers_legacy({"192.0.2.1:1", "127.0.0.1"}, log.logger(), "0", false, s),
              ordered_json::array({node.ipport()}));
    EXPECT_EQ(log.count("Attempting to benchmark"), 1);  // the short-cut measures nothing
}

TEST_F(ClientDevnode, BalancesAndTransactionsWithTheMempoolInFront) {
    DevNode node(node_args({"--block-interval", "3600"}));
    auto client = client_on(node, addresses[0]);
    EXPECT_EQ(client->balance(true), "100.000");
    EXPECT_EQ(client->global_balance(true), "200.000");
    EXPECT_EQ(client->all_balances(true), (ordered_json{{addresses[0], "100.000"}, {addresses[1], "100.000"}}));

    std::vector<std::string> errors;
    const auto txid = client->send(addresses[1], 1.5, "", "for lunch", errors);
    ASSERT_TRUE(txid) << ::testing::PrintToString(errors) << node.output();

    client->clear_cache();
    const ordered_json txs = client->latest_transactions(5, 0, true, true);
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(txs[0]["txid"], *txid);  // still in the mempool, first
    EXPECT_EQ(txs[0]["openfield"], "for lunch");
    EXPECT_EQ(txs[0]["amount"], "1.500");
    EXPECT_EQ(txs[1]["recipient"], addresses[0]);  // the genesis payment
    EXPECT_EQ(client->latest_transactions(5, 0, true, false).size(), 1u);
}

TEST_F(ClientDevnode, SendIsRefusedUntilTheClockDriftIsKnown) {
    DevNode node(node_args({"--block-interval", "3600", "--clock-offset", "-60"}));
    auto client = client_on(node, addresses[0]);
    std::vector<std::string> errors;
    EXPECT_EQ(client->send(addresses[1], 1, "", "", errors), std::nullopt);
    EXPECT_EQ(errors, std::vector<std::string>{"Refused: the timestamp lies in the future"});

    EXPECT_NEAR(client->status()["time_drift"].get<double>(), 60, 5);
    errors.clear();
    EXPECT_TRUE(client->send(addresses[1], 1, "", "", errors)) << ::testing::PrintToString(errors);

    EXPECT_EQ(client->send(addresses[1], 1000, "", "", errors), std::nullopt);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Refused: balance too low")) << errors[0];
}

TEST_F(ClientDevnode, EncryptToAnAddressWhoseKeyTheNodeKnows) {
    DevNode node(node_args({"--block-interval", "3600"}));
    auto sender = client_on(node, addresses[0]);
    auto owner = client_on(node, addresses[1]);
    EXPECT_THROW(sender->encrypt("hello", addresses[1]), RuntimeError);  // it has never signed

    ASSERT_TRUE(owner->send(addresses[0], 1));  // now the node knows its key
    const std::string envelope = sender->encrypt("hello", addresses[1]);
    EXPECT_EQ(owner->decrypt(envelope), "hello");
}

TEST_F(ClientDevnode, AliasesComeFromTheCacheFileAfterARestart) {
    auto node = std::make_unique<DevNode>(node_args({"--block-interval", "0.2"}));
    auto client = client_on(*node, addresses[0]);
    ASSERT_TRUE(client->send(addresses[0], 0, "", "alias=alice"));
    Connection raw(node->ipport());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (raw.command("aliasesget", ordered_json::array({ordered_json::array({addresses[0]})})) !=
           ordered_json::array({"alice"})) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the alias never reached a block";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const fs::path cache_file = dir / "alias_cache.json";
    client->set_alias_cache_file(cache_file);
    EXPECT_EQ(client->get_aliases_of({addresses[0], addresses[1]}),
              (std::map<std::string, std::string>{{addresses[0], "alice"}, {addresses[1], addresses[1]}}));
    EXPECT_EQ(client->alias_exists("bob"), "Alias free");

    node.reset();  // the node is gone: only the cache file can answer now
    QuarvelClient restarted({"127.0.0.1:" + std::to_string(closed_port())}, log.logger(), "", false, settings());
    restarted.set_alias_cache_file(cache_file);
    EXPECT_EQ(restarted.alias_exists("alice"), true);
}

}  // namespace
}  // namespace qv
