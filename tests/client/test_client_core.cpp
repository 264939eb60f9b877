// The client's choice of server, its command path, the command cache and the status.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "client/client.h"
#include "client/rpcconnections.h"
#include "common/errors.h"
#include "fakes.h"

namespace qv {
namespace {

using nlohmann::ordered_json;
using test::CapturedLog;
using test::closed_port;
using test::FakeClock;
using test::FakeListService;
using test::FakeNode;
using test::Reply;

class ClientCore : public ::testing::Test {
protected:
    ClientSettings settings() {
        ClientSettings s;
        s.clock = clock.fn();
        s.discovery.primary_list_url = list.origin();
        s.discovery.benchmark.node_port = closed_port();
        s.discovery.sleep = [](std::chrono::milliseconds) {};
        return s;
    }
    std::unique_ptr<QuarvelClient> client_for(std::vector<std::string> servers) {
        return std::make_unique<QuarvelClient>(std::move(servers), log.logger(), "", false, settings());
    }

    FakeClock clock;
    FakeNode node;
    FakeListService list;
    CapturedLog log;
};

TEST_F(ClientCore, CacheServesAValueForThirtySeconds) {
    auto client = client_for({});
    client->_set_cache("k", 7);
    clock.advance(30);
    EXPECT_EQ(client->_get_cached("k"), ordered_json(7));
    clock.advance(1);
    EXPECT_EQ(client->_get_cached("k"), std::nullopt);
    EXPECT_EQ(client->_get_cached("k", 31), ordered_json(7));
    client->clear_cache();
    EXPECT_EQ(client->_get_cached("k", 1e9), std::nullopt);
    EXPECT_EQ(client->_get_cached("missing"), std::nullopt);
}

TEST_F(ClientCore, InfoBeforeAnySelection) {
    const ordered_json info = client_for({})->info();
    EXPECT_EQ(info["server"], nullptr);
    EXPECT_EQ(info["connected"], false);
    EXPECT_EQ(info["full_servers_list"], nullptr);
    EXPECT_EQ(info["servers_list"], ordered_json::array());
    EXPECT_EQ(info["wallet"], "");
    EXPECT_EQ(info["address"], nullptr);
}

TEST_F(ClientCore, GivenServerIsListedWithoutDataAndSelected) {
    auto client = client_for({node.ipport()});
    EXPECT_EQ(client->get_server(), node.ipport());
    EXPECT_EQ(client->full_servers_list(),
              ordered_json::array(
                  {{{"ip", "127.0.0.1"}, {"port", std::to_string(node.port())}, {"load", "N/A"}, {"height", "N/A"}}}));
    const ordered_json info = client->info();
    EXPECT_EQ(info["server"], node.ipport());
    EXPECT_EQ(info["connected"], true);
    EXPECT_EQ(info["servers_list"], ordered_json::array({node.ipport()}));
    EXPECT_EQ(list.hits(std::string(kPrimaryListPath)), 0);
}

TEST_F(ClientCore, NoReachableServerLeavesCommandsWithoutAServer) {
    const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
    auto client = client_for({dead});
    EXPECT_EQ(client->get_server(), std::nullopt);
    EXPECT_EQ(client->current_server(), std::nullopt);
    try {
        client->command("statusjson");
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "No wallet server available");
    }
}

TEST_F(ClientCore, SetServerChoosesByHandOrDropsTheServerInUse) {
    FakeNode other;
    auto client = client_for({node.ipport()});
    ASSERT_EQ(client->get_server(), node.ipport());
    EXPECT_EQ(client->set_server(other.ipport()), other.ipport());
    other.on("statusjson", ordered_json{{"blocks", 2}});
    EXPECT_EQ(client->command("statusjson")["blocks"], 2);

    EXPECT_EQ(client->set_server("127.0.0.1:" + std::to_string(closed_port())), std::nullopt);
    EXPECT_EQ(client->current_server(), std::nullopt);
    EXPECT_EQ(client->info()["connected"], false);
}

TEST_F(ClientCore, DiscoveryThroughTheListServiceAndRefresh) {
    FakeNode second;
    const auto entry = [](const FakeNode& n) {
        return ordered_json{{"active", true}, {"version", "0.1.6"}, {"clients", 0}, {"total_slots", 10},
                            {"ip", "127.0.0.1"}, {"port", n.port()},   {"height", 7}};
    };
    list.serve(std::string(kPrimaryListPath), ordered_json::array({entry(node)}));
    auto client = client_for({});
    EXPECT_THROW(client->refresh_server_list(), RuntimeError);  // no list yet

    // A command without a server selects one on the way.
    node.on("balanceget", ordered_json::array({"1.0"}));
    EXPECT_EQ(client->command("balanceget", ordered_json::array({"a"})), ordered_json::array({"1.0"}));
    EXPECT_EQ(client->current_server(), node.ipport());
    EXPECT_EQ(client->full_servers_list()[0]["load"], "8");

    // A server that the service no longer lists stays, at the end.
    list.serve(std::string(kPrimaryListPath), ordered_json::array({entry(second)}));
    client->refresh_server_list();
    EXPECT_EQ(client->servers_list(), (std::vector<std::string>{second.ipport(), node.ipport()}));
    EXPECT_EQ(client->current_server(), node.ipport());
}

TEST_F(ClientCore, ResetServersForgetsTheServerAndTheCache) {
    auto client = client_for({node.ipport()});
    ASSERT_TRUE(client->get_server());
    client->_set_cache("k", 1);
    client->reset_servers({"192.0.2.10:5658"});
    EXPECT_EQ(client->current_server(), std::nullopt);
    EXPECT_EQ(client->_get_cached("k"), std::nullopt);
    EXPECT_EQ(client->initial_servers_list(), std::vector<std::string>{"192.0.2.10:5658"});
    EXPECT_EQ(client->full_servers_list(),
              ordered_json::array({{{"ip", "192.0.2.10"}, {"port", "5658"}, {"load", "N/A"}, {"height", "N/A"}}}));
    client->reset_servers({});
    EXPECT_TRUE(client->servers_list().empty());
    EXPECT_EQ(client->full_servers_list(), ordered_json::array());
}

TEST_F(ClientCore, ACommandInFlightFinishesOnTheConnectionItStartedOn) {
    FakeNode other;
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    node.on("statusjson", [&](const ordered_json&) {
        arrived.set_value();
        released.wait();
        return Reply(ordered_json{{"from", "first"}});
    });
    other.on("statusjson", ordered_json{{"from", "second"}});
    auto client = client_for({node.ipport()});
    ASSERT_TRUE(client->get_server());

    auto in_flight = std::async(std::launch::async, [&] { return client->command("statusjson"); });
    arrived.get_future().wait();
    ASSERT_EQ(client->set_server(other.ipport()), other.ipport());  // the connect thread's part
    release.set_value();
    EXPECT_EQ(in_flight.get()["from"], "first");
    EXPECT_EQ(client->command("statusjson")["from"], "second");
}

class ClientStatus : public ClientCore {
protected:
    void SetUp() override {
        client = client_for({node.ipport()});
        node.on("wstatusget", ordered_json{{"version", "0.1.6"}, {"clients", 3}, {"max_clients", 100}});
    }
    std::unique_ptr<QuarvelClient> client;
};

TEST_F(ClientStatus, AddsUptimeExtendedAndClockDriftAndIsCached) {
    // the server's clock is 5 seconds behind ours
    node.on("statusjson", ordered_json{{"blocks", 12}, {"uptime", 90061}, {"server_timestamp", clock() - 5}});
    const ordered_json status = client->status();
    EXPECT_EQ(status["blocks"], 12);
    EXPECT_EQ(status["uptime_human"], "1 day, 1:01:01");
    EXPECT_EQ(status["extended"]["clients"], 3);
    EXPECT_DOUBLE_EQ(status["time_drift"].get<double>(), 5.0);
    EXPECT_DOUBLE_EQ(client->time_drift(), 5.0);

    clock.advance(30);
    EXPECT_EQ(client->status(), status);
    EXPECT_EQ(node.count("statusjson"), 1u);
    clock.advance(1);
    client->status();
    EXPECT_EQ(node.count("statusjson"), 2u);
}

TEST_F(ClientStatus, UptimeIsShownAsADuration) {
    const std::vector<std::pair<ordered_json, std::string>> cases{
        {0, "0:00:00"},
        {3600, "1:00:00"},
        {59.5, "0:00:59.500000"},
        {90061, "1 day, 1:01:01"},
        {172800, "2 days, 0:00:00"},
        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"},
        {-1, "-1 day, 23:59:59"},
        {"3600", "N/A"},
        {nullptr, "N/A"},
    };
    for (const auto& [uptime, text] : cases) {
        node.on("statusjson", ordered_json{{"blocks", 1}, {"uptime", uptime}});
        client->clear_cache();
        EXPECT_EQ(client->status()["uptime_human"], text) << uptime;
    }
    node.on("statusjson", ordered_json{{"blocks", 1}});
    client->clear_cache();
    EXPECT_EQ(client->status()["uptime_human"], "N/A");
    EXPECT_EQ(client->status()["time_drift"], 0.0);  // no server_timestamp
}

TEST_F(ClientStatus, WithoutWstatusgetExtendedIsNull) {
    node.on("wstatusget", [](const ordered_json&) { return Reply::hang_up(); });
    node.on("statusjson", ordered_json{{"blocks", 3}, {"server_timestamp", std::to_string(clock() + 2)}});
    const ordered_json status = client->status();
    EXPECT_EQ(status["blocks"], 3);
    EXPECT_EQ(status["extended"], nullptr);
    EXPECT_NEAR(status["time_drift"].get<double>(), -2.0, 1e-6);  // a numeric text counts
}

TEST_F(ClientStatus, FailureGivesAnEmptyMapThatIsNotCached) {
    for (const ordered_json& reply : {ordered_json(""), ordered_json::array({1}),
                                      ordered_json{{"blocks", 1}, {"server_timestamp", "noon"}}}) {
        node.on("statusjson", reply);
        const auto before = node.count("statusjson");
        EXPECT_EQ(client->status(), ordered_json::object()) << reply;
        EXPECT_EQ(client->status(), ordered_json::object()) << reply;
        EXPECT_EQ(node.count("statusjson"), before + 2) << reply;
    }
    auto offline = client_for({"127.0.0.1:" + std::to_string(closed_port())});
    EXPECT_EQ(offline->status(), ordered_json::object());
}

}  // namespace
}  // namespace qv
