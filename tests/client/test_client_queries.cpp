// Balances, transactions and aliases of the client, against a fake wallet server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "client/client.h"
#include "client/container.h"
#include "client/multiwallet.h"
#include "common/errors.h"
#include "common/files.h"
#include "fakes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::CapturedLog;
using test::closed_port;
using test::FakeClock;
using test::FakeNode;
using test::Reply;
using test::TempDir;

// A node transaction (the 12 values by position) with a signature starting with `tag`.
ordered_json node_tx(const std::string& tag, const std::string& address) {
    return ordered_json::array({10, 1700000000.5, address, "recipient", "1.50000000", tag + std::string(70, 'A'),
                                "pubkey", "hash", "0.01", "0", "", "data"});
}

// A client on the fake node with a plain multi-address wallet of ECDSA addresses (quick
// to make); the first address is current.
class ClientQueries : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path file = dir / "wallet.json";
        {
            QuarvelMultiWallet wallet(file);
            for (int i = 0; i < 2; ++i) wallet.new_address("a" + std::to_string(i), "", "", "ECDSA");
            for (const auto& record : wallet.addresses()) addresses.push_back(record["address"]);
        }
        client = make_client();
        client->load_multi_wallet(file);
        ASSERT_EQ(client->address(), addresses[0]);
    }

    std::unique_ptr<QuarvelClient> make_client() {
        ClientSettings settings;
        settings.clock = clock.fn();
        settings.discovery.benchmark.node_port = closed_port();
        return std::make_unique<QuarvelClient>(std::vector<std::string>{node.ipport()}, log.logger(), "", false,
                                               settings);
    }

    // Answers "aliasesget" from a table; addresses without an alias come back as themselves.
    void serve_aliases(std::map<std::string, std::string> table) {
        node.on("aliasesget", [table](const ordered_json& options) {
            ordered_json reply = ordered_json::array();
            for (const auto& address : options.at(0)) {
                const auto it = table.find(address.get<std::string>());
                reply.push_back(it == table.end() ? address.get<std::string>() : it->second);
            }
            return Reply(reply);
        });
    }

    TempDir dir;
    FakeClock clock;
    FakeNode node;
    CapturedLog log;
    std::vector<std::string> addresses;
    std::unique_ptr<QuarvelClient> client;
};

TEST_F(ClientQueries, WithoutAnAddressNothingIsAsked) {
    auto bare = make_client();
    EXPECT_EQ(bare->latest_transactions(), ordered_json::array());
    EXPECT_EQ(bare->balance(), "N/A");
    EXPECT_EQ(node.connections(), 0);
}

TEST_F(ClientQueries, BalanceIsCachedForThirtySecondsUnlessZero) {
    node.on("balanceget", ordered_json::array({"12.5", "ignored"}));
    EXPECT_EQ(client->balance(), "12.5");
    clock.advance(30);
    EXPECT_EQ(client->balance(true), "12.500");
    EXPECT_EQ(node.calls("balanceget"), std::vector<ordered_json>{ordered_json::array({addresses[0]})});
    clock.advance(1);
    client->balance();
    EXPECT_EQ(node.count("balanceget"), 2u);

    client->clear_cache();
    node.on("balanceget", ordered_json::array({0}));
    client->balance();
    client->balance();
    EXPECT_EQ(node.count("balanceget"), 4u);

    client->clear_cache();
    node.on("balanceget", ordered_json::array({"0E-8"}));
    EXPECT_EQ(client->balance(), 0.0);
    EXPECT_EQ(client->balance(true), "0.000");
}

TEST_F(ClientQueries, BalanceFailureGivesNA) {
    for (const ordered_json& reply : {ordered_json(""), ordered_json::array(), ordered_json::array({"many"})}) {
        node.on("balanceget", reply);
        client->clear_cache();
        EXPECT_EQ(client->balance(true), "N/A") << reply;
    }
    EXPECT_EQ(log.count("error Error"), 3);
}

TEST_F(ClientQueries, TransactionsComeWithTheMempoolInFront) {
    node.on("addlistlim", ordered_json::array({node_tx("c1", addresses[0]), node_tx("c2", addresses[0])}));
    node.on("addlistlimfrom", ordered_json::array({node_tx("c3", addresses[0])}));
    node.on("mpgetfor", ordered_json::array({node_tx("m1", addresses[0])}));

    const ordered_json txs = client->latest_transactions(2, 0, true, true);
    ASSERT_EQ(txs.size(), 3u);
    EXPECT_EQ(txs[0]["txid"], "m1" + std::string(54, 'A'));
    EXPECT_EQ(txs[1]["txid"], "c1" + std::string(54, 'A'));
    EXPECT_EQ(txs[2]["amount"], "1.500");
    EXPECT_EQ(txs[2]["datetime"], "2023-11-14 22:13:20");
    EXPECT_EQ(node.calls("addlistlim"), std::vector<ordered_json>{ordered_json::array({addresses[0], 2})});
    EXPECT_EQ(node.calls("mpgetfor"), std::vector<ordered_json>{ordered_json::array({addresses[0]})});

    EXPECT_EQ(client->latest_transactions(2, 0, true, true), txs);  // cached
    EXPECT_EQ(node.count("addlistlim"), 1u);

    const ordered_json page = client->latest_transactions(2, 5);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["amount"], "1.50000000");  // not for display
    EXPECT_EQ(node.calls("addlistlimfrom"), std::vector<ordered_json>{ordered_json::array({addresses[0], 2, 5})});
    EXPECT_EQ(node.count("mpgetfor"), 1u);
}

TEST_F(ClientQueries, FailedMempoolOrChainListsAreLeftOut) {
    node.on("addlistlim", ordered_json::array({node_tx("c1", addresses[0])}));
    node.on("mpgetfor", "");  // no answer in time
    EXPECT_EQ(client->latest_transactions(10, 0, false, true).size(), 1u);
    EXPECT_EQ(log.count("mpgetfor " + addresses[0]), 1);

    node.on("addlistlim", [](const ordered_json&) { return Reply::hang_up(); });
    node.on("mpgetfor", ordered_json::array({node_tx("m1", addresses[0])}));
    client->clear_cache();
    EXPECT_EQ(client->latest_transactions(10, 0, false, true).size(), 1u);
    EXPECT_EQ(log.count("latest_transactions " + addresses[0]), 1);
}

TEST_F(ClientQueries, AnEmptyTransactionListIsAskedAgain) {
    node.on("addlistlim", ordered_json::array());
    EXPECT_EQ(client->latest_transactions(), ordered_json::array());
    EXPECT_EQ(client->latest_transactions(), ordered_json::array());
    EXPECT_EQ(node.count("addlistlim"), 2u);
}

TEST_F(ClientQueries, GlobalBalanceOfAllAddresses) {
    node.on("globalbalanceget", ordered_json::array({"7.25"}));
    EXPECT_EQ(client->global_balance(), "7.25");
    EXPECT_EQ(client->global_balance(true), "7.250");
    EXPECT_EQ(node.calls("globalbalanceget")[0], ordered_json::array({addresses}));

    node.on("globalbalanceget", [](const ordered_json&) { return Reply::hang_up(); });
    EXPECT_EQ(client->global_balance(), -1);
    EXPECT_EQ(client->global_balance(true), "-1.000");

    node.on("globalbalanceget", ordered_json::array({"0E-8"}));
    EXPECT_EQ(client->global_balance(), 0.0);
}

TEST_F(ClientQueries, AllBalancesRetryMissingAddressesInThreePasses) {
    // The second address fails twice on the wire (a whole command, retry included).
    std::atomic<int> second_calls{0};
    const std::string second = addresses[1];
    node.on("balanceget", [second, &second_calls](const ordered_json& options) {
        if (options[0] == second && ++second_calls <= 2) return Reply::hang_up();
        return Reply(ordered_json::array({options[0] == second ? "2.0" : "1.0"}));
    });
    const ordered_json balances = client->all_balances(true);
    EXPECT_EQ(balances, (ordered_json{{addresses[0], "1.000"}, {addresses[1], "2.000"}}));
    EXPECT_EQ(node.count("balanceget"), 4u);  // first, second twice (failed), second again

    node.on("balanceget", [second](const ordered_json& options) {
        if (options[0] == second) return Reply::hang_up();
        return Reply(ordered_json::array({"1.0"}));
    });
    EXPECT_EQ(client->all_balances(), (ordered_json{{addresses[0], "1.0"}}));
}

TEST_F(ClientQueries, AllBalancesOfALockedWalletIsEmpty) {
    container::testing::override_limits(container::testing::KdfLimits{1, 8});
    client->multiwallet().encrypt("pass");
    client->multiwallet().lock();
    EXPECT_EQ(client->all_balances(), ordered_json::object());
    container::testing::override_limits(std::nullopt);
}

TEST_F(ClientQueries, WalletWideBalancesNeedTheMultiAddressWallet) {
    client->load_wallet("");
    for (const auto& call :
         {+[](QuarvelClient& c) { c.global_balance(); }, +[](QuarvelClient& c) { c.all_balances(); }}) {
        try {
            call(*client);
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Not a Multiwallet");
        }
    }
}

TEST_F(ClientQueries, AliasesAreCachedAnHourWithoutAliasAndADayWithOne) {
    const fs::path cache_file = dir / "alias_cache.json";
    client->set_alias_cache_file(cache_file);
    const std::string& named = addresses[0];
    const std::string& unnamed = addresses[1];
    serve_aliases({{named, "alice"}});

    const std::map<std::string, std::string> expected{{named, "alice"}, {unnamed, unnamed}};
    EXPECT_EQ(client->get_aliases_of({named, unnamed, named}), expected);
    ASSERT_EQ(node.count("aliasesget"), 1u);
    EXPECT_EQ(node.calls("aliasesget")[0][0].size(), 2u);

    // all served from the cache; the node is still asked, for nothing
    EXPECT_EQ(client->get_aliases_of({named, unnamed}), expected);
    EXPECT_EQ(node.calls("aliasesget")[1], ordered_json::array({ordered_json::array()}));

    clock.advance(3601);
    client->get_aliases_of({named, unnamed});
    EXPECT_EQ(node.calls("aliasesget")[2], ordered_json::array({ordered_json::array({unnamed})}));
    clock.advance(86400 - 3601);
    client->get_aliases_of({named, unnamed});
    EXPECT_EQ(node.calls("aliasesget")[3][0].size(), 2u);  // a day after the first lookup

    EXPECT_TRUE(client->has_alias(named));
    EXPECT_FALSE(client->has_alias(unnamed));

    const ordered_json stored = ordered_json::parse(read_file(cache_file));
    EXPECT_EQ(stored[named][0], "alice");
    EXPECT_DOUBLE_EQ(stored[named][1].get<double>(), clock() + 86400);
    struct stat st {};
    ASSERT_EQ(::stat(cache_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientQueries, AliasCacheFileOutlivesARestart) {
    const fs::path cache_file = dir / "alias_cache.json";
    serve_aliases({{addresses[0], "alice"}});
    client->set_alias_cache_file(cache_file);
    client->get_aliases_of({addresses[0]});

    auto restarted = make_client();
    restarted->set_alias_cache_file(cache_file);
    EXPECT_EQ(restarted->get_aliases_of({addresses[0]}), (std::map<std::string, std::string>{{addresses[0], "alice"}}));
    EXPECT_EQ(node.calls("aliasesget")[1], ordered_json::array({ordered_json::array()}));

    // alias_exists knows cached aliases, expired or not, without the node
    clock.advance(10 * 86400);
    node.on("aliascheck", "Alias free");
    EXPECT_EQ(restarted->alias_exists("alice"), true);
    EXPECT_EQ(restarted->alias_exists("bob"), "Alias free");
    EXPECT_EQ(node.calls("aliascheck"), std::vector<ordered_json>{ordered_json::array({"bob"})});
}

TEST_F(ClientQueries, UnreadableAliasCacheFileStartsEmpty) {
    const fs::path cache_file = dir / "alias_cache.json";
    node.on("aliascheck", false);
    for (const std::string& content : {std::string("[1, 2]"), std::string("{broken"),
                                       std::string(R"({"x": "not a pair", "y": ["ok", 1e12]})")}) {
        write_file_atomic(cache_file, content);
        auto fresh = make_client();
        fresh->set_alias_cache_file(cache_file);
        EXPECT_EQ(fresh->alias_exists("ok"), content.find("\"ok\"") != std::string::npos) << content;
    }
    EXPECT_EQ(log.count("is unreadable"), 2);
}

TEST_F(ClientQueries, AliasRequestFailuresReachTheCaller) {
    node.on("aliasesget", [](const ordered_json&) { return Reply::hang_up(); });
    EXPECT_THROW(client->get_aliases_of({addresses[0]}), ConnectionError);
}

}  // namespace
}  // namespace qv
