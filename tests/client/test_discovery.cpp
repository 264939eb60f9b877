// Finding wallet servers: address parsing, the probe, the benchmark and the list service.
#include <gtest/gtest.h>

#include "client/api.h"
#include "client/lwbench.h"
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

// An address splits into host and port only when it has exactly one colon. With no colon, the port
// is DEFAULT_PORT unless a second argument is given: "node.example" with 7000 gives port 7000.
TEST(ConvertIpPort, SplitsAtTheOneColon) {
    EXPECT_EQ(convert_ip_port("192.0.2.10:5000"), std::make_pair(std::string("192.0.2.10"), 5000));
    EXPECT_EQ(convert_ip_port("192.0.2.10"), std::make_pair(std::string("192.0.2.10"), DEFAULT_PORT));
    EXPECT_EQ(convert_ip_port("node.example", 7000), std::make_pair(std::string("node.example"), 7000));
    // A port must be plain digits from 1 to 65535. "a:0" and "a:65536" fall just outside that
    // range, and "a: 80" shows that a leading space is not skipped.
    for (const char* bad : {"a:1:2", "a:", "a:port", "a:0", "a:65536", "a:-1", "a: 80"})
        EXPECT_THROW(convert_ip_port(bad), ValueError) << bad;
}

// connectible only opens a TCP connection and says whether it succeeded.
TEST(Connectible, ReportsWhetherATcpConnectionOpens) {
    FakeNode node;
    EXPECT_TRUE(connectible(node.ipport()));
    EXPECT_TRUE(connectible("127.0.0.1", node.port()));  // bare host: the default port
    EXPECT_FALSE(connectible("127.0.0.1:" + std::to_string(closed_port())));
    // A malformed address gives false, whereas convert_ip_port throws ValueError for the same
    // text.
    EXPECT_FALSE(connectible("127.0.0.1:1:2"));
    // The fake node records no command, so the check sends nothing over the connection.
    EXPECT_EQ(node.count("statusget"), 0u);  // nothing is sent
}

// Digit runs compare by numeric value, so leading zeros do not count and a 30-digit run still
// beats 99. Letter parts compare as text.
TEST(LooseVersion, ComparesRunsOfDigitsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    for (const Case& c : std::vector<Case>{
             {"0.1.10", "0.1.5", 1},
             {"0.1.4", "0.1.5", -1},
             {"0.1.5", "0.1.5", 0},
             {"0.1.05", "0.1.5", 0},
             {"0.1", "0.1.0", -1},  // running out first is smaller
             {"1.0a", "1.0b", -1},
             {"1.0", "1.0a", -1},
             {"1.0.1", "1.0a", -1},  // a number sorts before letters
             {"10", "9", 1},
             {"123456789012345678901234567890", "99", 1},
         }) {
        // Each case is run both ways, so swapping the arguments must negate the result.
        EXPECT_EQ(loose_version_compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(loose_version_compare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// Every case fits (first + 1) / (second + 2) * 100, rounded half to even. For example, (1, 6)
// gives 2 / 8 * 100 = 25. The list entry below with 1 client and 6 slots shows the same load "25".
TEST(ServerLoad, IsAPercentageRoundedHalfToEven) {
    EXPECT_EQ(server_load_text(0, 0), "50");
    EXPECT_EQ(server_load_text(1, 6), "25");
    EXPECT_EQ(server_load_text(0, 198), "0");  // 0.5
    EXPECT_EQ(server_load_text(2, 198), "2");  // 1.5
    EXPECT_EQ(server_load_text(4, 198), "2");  // 2.5
    // There is no upper cap: (99 + 1) / (0 + 2) * 100 = 5000.
    EXPECT_EQ(server_load_text(99, 0), "5000");
}

// A "statusget" reply whose block height (element 7 of element 8) is `height`.
ordered_json statusget_reply(double height) {
    // Elements 0 to 7 are only counters, and the test cares about the nested array at index 8. Its
    // index 7 holds the height, as a double.
    ordered_json reply = ordered_json::array();
    for (int i = 0; i < 8; ++i) reply.push_back(i);
    ordered_json inner = ordered_json::array();
    for (int i = 0; i < 7; ++i) inner.push_back(0);
    inner.push_back(height);
    reply.push_back(inner);
    return reply;
}

// A wallet server that takes `seconds` of the benchmark's clock to answer each command.
void answer_after(FakeNode& node, FakeClock& clock, double seconds, double height, int clients) {
    // Each handler advances the fake clock before replying, so the benchmark's stopwatch sees
    // exactly `seconds` per command. The handlers capture the clock by reference, so it must
    // outlive the node.
    node.on("statusget", [&clock, seconds, height](const ordered_json&) {
        clock.advance(seconds);
        return Reply(statusget_reply(height));
    });
    node.on("wstatusget", [&clock, seconds, clients](const ordered_json&) {
        clock.advance(seconds);
        return Reply(ordered_json{{"clients", clients}});
    });
}

// time_measure changes the global wire timeout (see the check for kBenchmarkWireTimeout), so
// TearDown sets it back to 45 and later tests do not inherit the change.
class ServerBenchmark : public ::testing::Test {
protected:
    void TearDown() override { set_ltimeout(45); }

    // The fake clock starts at 0 and moves only when a fake server's handler advances it.
    FakeClock clock{0};
    CapturedLog log;
};

TEST_F(ServerBenchmark, PenalisesNormalNodesAndLoadedServers) {
    FakeNode normal;
    FakeNode wallet_server;
    answer_after(normal, clock, 0.1, 100, 0);          // 0.1 s * 5 = 0.5 s
    answer_after(wallet_server, clock, 0.15, 100, 200);  // 0.3 s + 200 / 10000 = 0.32 s
    // Because node_port equals normal's port, normal is treated as a plain node: it gets no
    // wstatusget and its time is multiplied by five.
    const BenchmarkSettings settings{.node_port = normal.port(), .stopwatch = clock.fn()};

    // Adjusted time 0.32 beats 0.5, so the wallet server comes first although each of its replies
    // is slower.
    EXPECT_EQ(time_measure({normal.ipport(), wallet_server.ipport()}, log.logger(), settings),
              (std::vector<std::string>{wallet_server.ipport(), normal.ipport()}));
    EXPECT_EQ(ltimeout(), kBenchmarkWireTimeout);
    EXPECT_EQ(normal.count("wstatusget"), 0u);
    EXPECT_EQ(log.count("a normal node, penalty-factor *5 (real result time/5): 0.5"), 1);
    EXPECT_EQ(log.count("modified due to client load: 0.32"), 1);
}

TEST_F(ServerBenchmark, HeavyLoadAddsAMillisecondPerClient) {
    FakeNode light;
    FakeNode heavy;
    // Together with the previous test, three load bands show: 150 clients leave the time as is,
    // 200 clients add 200 / 10000 s, and 301 clients add 301 / 1000 s.
    answer_after(light, clock, 0.2, 100, 150);  // 0.4 s, unmodified
    answer_after(heavy, clock, 0.1, 100, 301);  // 0.2 s + 0.301 s
    // A closed node port means neither server is the plain node, so no factor of five applies.
    const BenchmarkSettings settings{.node_port = closed_port(), .stopwatch = clock.fn()};

    // heavy scores 0.2 + 0.301 = 0.501 and so ranks after light's 0.4.
    EXPECT_EQ(time_measure({heavy.ipport(), light.ipport()}, log.logger(), settings),
              (std::vector<std::string>{light.ipport(), heavy.ipport()}));
    EXPECT_EQ(log.count("low load - unmodified"), 1);
    EXPECT_EQ(log.count("modified due to high client load"), 1);
}

TEST_F(ServerBenchmark, LaggingAndUnmeasuredServersGoLastInTheGivenOrder) {
    FakeNode best;
    FakeNode five_behind;
    FakeNode six_behind;
    FakeNode broken;  // answers, but without a height
    answer_after(best, clock, 0.3, 100, 0);
    answer_after(five_behind, clock, 0.2, 95, 0);
    answer_after(six_behind, clock, 0.1, 94, 0);
    // The reply is an empty array, with no element 8 to read a height from.
    broken.on("statusget", ordered_json::array());
    const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
    const BenchmarkSettings settings{.node_port = closed_port(), .stopwatch = clock.fn()};

    const auto order = time_measure(
        {dead, six_behind.ipport(), best.ipport(), broken.ipport(), five_behind.ipport(), "bad:1:2"}, log.logger(),
        settings);
    // five_behind (0.4 s) ranks ahead of best (0.6 s) because 5 blocks behind still counts.
    // six_behind is the fastest at 0.2 s but is 6 behind, so it joins the unmeasured tail, which
    // keeps the input order: dead, six_behind, broken, bad:1:2.
    EXPECT_EQ(order, (std::vector<std::string>{five_behind.ipport(), best.ipport(), dead, six_behind.ipport(),
                                               broken.ipport(), "bad:1:2"}));
    // The dead, broken and malformed addresses each log once. six_behind answered, so it logs
    // nothing here.
    EXPECT_EQ(log.count("Cannot benchmark"), 3);
    EXPECT_EQ(log.count("Cannot benchmark bad:1:2"), 1);
}

TEST_F(ServerBenchmark, KeepsEveryServerWithTheSameTimeOrderedByAddress) {
    // Heights within 5 blocks: unmeasured servers (time 0) stay, first, by address text.
    const std::vector<std::string> dead{"127.0.0.1:" + std::to_string(closed_port()), "127.0.0.1:1"};
    auto sorted = dead;
    std::sort(sorted.begin(), sorted.end());
    // Only stopwatch is set, so node_port keeps its default value.
    EXPECT_EQ(time_measure({dead[0], dead[1]}, log.logger(), {.stopwatch = clock.fn()}), sorted);
    // An empty input gives an empty result. This call passes no settings at all.
    EXPECT_TRUE(time_measure({}, log.logger()).empty());
}

// A server-list entry.
ordered_json listed(const std::string& ip, int port, int clients, int slots, const char* version = "0.1.5",
                    bool active = true) {
    // Holds every field discovery reads. The height is fixed at 1000, which the map output
    // repeats.
    return ordered_json{{"active", active}, {"version", version}, {"clients", clients}, {"total_slots", slots},
                        {"ip", ip},         {"port", port},       {"height", 1000}};
}

class ServerDiscovery : public ::testing::Test {
protected:
    void TearDown() override { set_ltimeout(45); }

    // Each call builds fresh settings that point both list URLs at the fake services. sleep only
    // records the pause, so retry rounds run instantly and a test can check them.
    ServerListSettings settings() const {
        ServerListSettings s;
        s.primary_list_url = primary.origin();
        s.backup_list_url = backup.origin();
        s.benchmark.node_port = closed_port();  // no local node
        s.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        return s;
    }

    FakeListService primary;
    FakeListService backup;
    CapturedLog log;
    // This is mutable because the const settings() installs a sleep callback that appends here
    // through `this`.
    mutable std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(ServerDiscovery, OrdersActiveServersByLoadAndDropsOldVersions) {
    primary.serve(std::string(kPrimaryListPath),
                  ordered_json::array({listed("192.0.2.1", 5658, 1, 6), listed("192.0.2.2", 5658, 0, 0),
                                       listed("192.0.2.3", 5658, 1, 6, "0.1.10"),
                                       listed("192.0.2.4", 5658, 0, 100, "0.1.4"),
                                       listed("192.0.2.5", 5658, 0, 100, "0.2", false)}));
    // With a minimum of 0.1.5, .4 is too old and .5 is inactive. 0.1.10 passes because digit runs
    // compare as numbers. The rest sort by load: .1 and .3 at 25, then .2 at 50.
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0.1.5", false, settings()),
              ordered_json::array({"192.0.2.1:5658", "192.0.2.3:5658", "192.0.2.2:5658"}));

    // With true, each result is a map with ip, port, the load text and the height instead of an
    // "ip:port" string.
    const ordered_json maps = get_wallet_servers_legacy({}, log.logger(), "0.1.5", true, settings());
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[0], (ordered_json{{"ip", "192.0.2.1"}, {"port", 5658}, {"load", "25"}, {"height", 1000}}));
    EXPECT_EQ(maps[2]["load"], "50");
    // The primary answered with a list, so the backup was never asked.
    EXPECT_EQ(backup.hits(std::string(kBackupListPath)), 0);
}

TEST_F(ServerDiscovery, MissingVersionCountsAsZero) {
    ordered_json entry = listed("192.0.2.1", 5658, 0, 0);
    entry.erase("version");
    primary.serve(std::string(kPrimaryListPath), ordered_json::array({entry}));
    // The entry has no version, which counts as 0. It passes a minimum of "0" and fails a minimum
    // of "0.1.5".
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0", false, settings()).size(), 1u);
    EXPECT_TRUE(get_wallet_servers_legacy({}, log.logger(), "0.1.5", false, settings()).empty());
}

TEST_F(ServerDiscovery, PrimaryRefusalSkipsTheBackupAndBenchmarksTheGivenServers) {
    // An HTTP 404 answer does not lead to the backup, unlike the request failures in the next
    // test.
    primary.serve(std::string(kPrimaryListPath), "gone", 404);
    backup.serve(std::string(kBackupListPath), ordered_json::array({listed("192.0.2.9", 5658, 0, 0)}));
    FakeNode node;
    node.on("statusget", statusget_reply(10));
    node.on("wstatusget", ordered_json{{"clients", 0}});

    // With no list, the given server is benchmarked and returned. With no list data behind it,
    // both load and height are "N/A".
    EXPECT_EQ(get_wallet_servers_legacy({node.ipport()}, log.logger(), "0", true, settings()),
              ordered_json::array({{{"ip", "127.0.0.1"}, {"port", node.port()}, {"load", "N/A"}, {"height", "N/A"}}}));
    EXPECT_EQ(backup.hits(std::string(kBackupListPath)), 0);
    EXPECT_EQ(node.count("statusget"), 1u);
}

TEST_F(ServerDiscovery, FailedPrimaryRequestFallsBackToTheBackup) {
    const ordered_json backup_list = ordered_json::array({listed("192.0.2.9", 5658, 0, 0)});
    backup.serve(std::string(kBackupListPath), backup_list);
    struct Case {
        const char* what;
        std::function<void(ServerListSettings&)> break_primary;
    };
    for (const Case& c : std::vector<Case>{
             {"unreachable",
              [](ServerListSettings& s) { s.primary_list_url = "http://127.0.0.1:" + std::to_string(closed_port()); }},
             {"not JSON", [this](ServerListSettings&) { primary.serve_text(std::string(kPrimaryListPath), "<html>"); }},
             {"not a list", [this](ServerListSettings&) { primary.serve(std::string(kPrimaryListPath), {{"a", 1}}); }},
         }) {
        CapturedLog captured;
        ServerListSettings s = settings();
        // Each case breaks only the primary: a closed port, an HTML body, or a JSON object where
        // an array is expected.
        c.break_primary(s);
        EXPECT_EQ(get_wallet_servers_legacy({}, captured.logger(), "0", false, s),
                  ordered_json::array({"192.0.2.9:5658"}))
            << c.what;
        EXPECT_EQ(captured.count("getting Server list from primary API, trying backup URL"), 1) << c.what;
        // Each failure logs exactly one warning, and the successful backup fetch adds none.
        EXPECT_EQ(captured.count("warning"), 1) << c.what;
    }
}

TEST_F(ServerDiscovery, UnconfiguredEndpointsAreSkipped) {
    ServerListSettings s = settings();
    // An empty URL is skipped without a request or a warning, so the backup is used directly.
    s.primary_list_url.clear();
    backup.serve(std::string(kBackupListPath), ordered_json::array({listed("192.0.2.9", 5658, 0, 0)}));
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0", false, s), ordered_json::array({"192.0.2.9:5658"}));
    s.backup_list_url.clear();
    // With both URLs empty, the result is an empty array rather than an error.
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0", false, s), ordered_json::array());
    EXPECT_EQ(log.count("warning"), 0);
}

TEST_F(ServerDiscovery, LocalNodeShortCutsTheListService) {
    FakeNode local;
    ServerListSettings s = settings();
    s.benchmark.node_port = local.port();
    // Both the bare host and host:port forms select the local node, with its port taken from
    // benchmark.node_port. The other given server is dropped.
    for (const std::string& given : {std::string("127.0.0.1"), local.ipport()}) {
        EXPECT_EQ(get_wallet_servers_legacy({"192.0.2.1:5658", given}, log.logger(), "0", false, s),
                  ordered_json::array({local.ipport()}));
        const ordered_json map{{"ip", "127.0.0.1"}, {"port", local.port()}, {"load", "N/A"}, {"height", "N/A"}};
        EXPECT_EQ(get_wallet_servers_legacy({given}, log.logger(), "0", true, s), ordered_json::array({map}));
    }
    // The local node cuts discovery short, so the list service is never asked.
    EXPECT_EQ(primary.hits(std::string(kPrimaryListPath)), 0);
    // only whole entries count
    primary.serve(std::string(kPrimaryListPath), ordered_json::array({listed("192.0.2.1", 5658, 0, 0)}));
    EXPECT_EQ(get_wallet_servers_legacy({"127.0.0.10"}, log.logger(), "0", false, s),
              ordered_json::array({"192.0.2.1:5658"}));
}

TEST_F(ServerDiscovery, NoUsableServerRetriesForTheGivenRoundsThenGivesNothing) {
    primary.serve(std::string(kPrimaryListPath), ordered_json::array({listed("192.0.2.1", 5658, 0, 0, "0.1", false)}));
    // The only entry is inactive, so each round finds nothing usable.
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0", false, settings(), kBackgroundDiscoveryRounds),
              ordered_json::array());
    // kBackgroundDiscoveryRounds gives three fetches. sleep runs only between rounds, so there are
    // two pauses.
    EXPECT_EQ(primary.hits(std::string(kPrimaryListPath)), 3);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(2, kDiscoveryRetryPause)));
    EXPECT_EQ(log.count("No connectible server... let try again in a few sec"), 3);

    pauses.clear();
    // Without the rounds argument a single round runs: one more fetch and no pause.
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0", false, settings()), ordered_json::array());
    EXPECT_EQ(primary.hits(std::string(kPrimaryListPath)), 4);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ServerDiscovery, MalformedEntriesFailTheDiscovery) {
    for (const char* field : {"active", "clients", "total_slots", "ip", "port", "height"}) {
        ordered_json entry = listed("192.0.2.1", 5658, 0, 0);
        entry.erase(field);
        primary.serve(std::string(kPrimaryListPath), ordered_json::array({entry}));
        // A missing field aborts the whole discovery with ValueError rather than skipping the
        // entry. version is left out here because a missing version counts as 0.
        EXPECT_THROW(get_wallet_servers_legacy({}, log.logger(), "0", false, settings()), ValueError) << field;
    }
    ordered_json negative = listed("192.0.2.1", 5658, -1, -2);
    primary.serve(std::string(kPrimaryListPath), ordered_json::array({negative}));
    // Negative client and slot counts also throw.
    EXPECT_THROW(get_wallet_servers_legacy({}, log.logger(), "0", false, settings()), ValueError);
    // an inactive entry is not read further
    primary.serve(std::string(kPrimaryListPath), ordered_json::array({{{"active", false}}}));
    // The entry holds only active=false, yet it raises no ValueError.
    EXPECT_EQ(get_wallet_servers_legacy({}, log.logger(), "0", false, settings()), ordered_json::array());
}

// An https endpoint must prove who it is: a self-signed certificate is refused.
TEST(ServerListHttps, RefusesACertificateItCannotVerify) {
    const std::string data = std::string(QV_SOURCE_DIR) + "/tests/client/data/";
    // The certificate is self-signed, so the client cannot verify it.
    httplib::SSLServer server((data + "list_service_cert.pem").c_str(), (data + "list_service_key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get(std::string(kPrimaryListPath), [](const httplib::Request&, httplib::Response& response) {
        response.set_content("[]", "application/json");
    });
    // bind_to_any_port picks a free port. Listening runs on its own thread, and the loop waits for
    // it to be running before the request is sent.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    try {
        fetch_server_list("https://127.0.0.1:" + std::to_string(port), kPrimaryListPath);
        ADD_FAILURE() << "an unverified server was trusted";
    } catch (const RuntimeError& e) {
        // The RuntimeError text is httplib's name for SSLServerVerification, so a failed
        // verification is told apart from a failed connection.
        EXPECT_EQ(std::string(e.what()), httplib::to_string(httplib::Error::SSLServerVerification));
    }
    // stop ends listen_after_bind. Without it, the join would block forever.
    server.stop();
    thread.join();
}

}  // namespace
}  // namespace qv
