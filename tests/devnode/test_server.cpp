// quarvel-devnode as a server: status replies, start options, unknown commands, fault
// switches, the server-list endpoints and restarts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "accounts.h"
#include "devnode.h"

namespace qv::test {
namespace {

std::string fund(const Account& a, const std::string& amount) { return a.address + "=" + amount; }

// The body of a plain HTTP/1.0 GET on 127.0.0.1, or "" with the status line when not 200.
std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (response.rfind("HTTP/1.1 200", 0) != 0 && response.rfind("HTTP/1.0 200", 0) != 0)
        return response.substr(0, response.find('\r'));
    return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(DevNodeServer, StatusRepliesHaveTheShapesWalletsRead) {
    DevNode node;
    Connection conn(node.ipport());
    const double before = Account::now();
    const Json status = conn.command("statusjson", std::nullopt, 5);
    ASSERT_TRUE(status.is_object()) << status.dump();
    for (const char* key : {"blocks", "difficulty", "protocolversion", "walletversion", "connections", "consensus",
                            "consensus_percent", "uptime", "server_timestamp"})
        EXPECT_TRUE(status.contains(key)) << key;
    EXPECT_EQ(status["blocks"], 1);
    EXPECT_TRUE(status["uptime"].is_number());
    EXPECT_NEAR(std::stod(status["server_timestamp"].get<std::string>()), before, 5);

    const Json extended = conn.command("wstatusget", std::nullopt, 5);
    EXPECT_EQ(extended["version"], "0.1.6");
    EXPECT_EQ(extended["clients"], 1);
    EXPECT_TRUE(extended["max_clients"].is_number());

    const Json legacy = conn.command("statusget", std::nullopt, 5);
    ASSERT_TRUE(legacy.is_array() && legacy.size() > 8 && legacy[8].is_array() && legacy[8].size() > 7);
    EXPECT_EQ(legacy[8][7], status["blocks"]);
}

TEST(DevNodeServer, ClockOffsetShiftsTheServerTime) {
    DevNode node({"--clock-offset", "-5"});
    Connection conn(node.ipport());
    const double drift =
        Account::now() - std::stod(conn.command("statusjson", std::nullopt, 5)["server_timestamp"].get<std::string>());
    EXPECT_NEAR(drift, 5, 0.5);
}

TEST(DevNodeServer, FundWalletPaysEveryAddressOfAPlainWalletFile) {
    const Account a = ecdsa_account(kEcdsaKey1);
    const Account b = ed25519_account(kEd25519Seed);
    const std::string wallet = ::testing::TempDir() + "devnode_wallet_" + std::to_string(::getpid()) + ".json";
    std::ofstream(wallet) << Json{{"encrypted", false},
                                  {"addresses", Json::array({Json{{"address", a.address}, {"label", "x"}},
                                                             Json{{"address", b.address}}})}}
                                 .dump();
    DevNode node({"--fund-wallet", wallet, "--fund-amount", "7.5", "--fund", fund(a, "1")});
    std::remove(wallet.c_str());
    Connection conn(node.ipport());
    EXPECT_EQ(conn.command("balanceget", Json::array({a.address}), 5)[0], "8.50000000");
    EXPECT_EQ(conn.command("balanceget", Json::array({b.address}), 5)[0], "7.50000000");
    EXPECT_EQ(conn.command("addlistlim", Json::array({a.address, 10}), 5).size(), 2u);
}

TEST(DevNodeServer, BadStartOptionsEndTheNodeWithAClearMessage) {
    const std::string encrypted = ::testing::TempDir() + "devnode_enc_" + std::to_string(::getpid()) + ".json";
    std::ofstream(encrypted) << R"({"encrypted": true, "addresses": ["opaque"]})";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--fund", "nobody=5"}, "--fund: 'nobody' is not a valid address"},
        {{"--fund", ecdsa_account(kEcdsaKey1).address + "=-5"}, "is not a positive amount"},
        {{"--fund-wallet", encrypted}, "is encrypted"},
        {{"--fault", "late"}, "Invalid fault 'late': late needs :SECONDS"},
        {{"--fault", "slow:1"}, "unknown kind 'slow'"},
    };
    for (const auto& c : cases) {
        try {
            DevNode node(c.args);
            ADD_FAILURE() << "started with " << c.args[1];
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    std::remove(encrypted.c_str());
}

TEST(DevNodeServer, WrongOptionsAndUnknownCommandsGetErrorRepliesAndTheStreamStaysInStep) {
    DevNode node;
    Connection conn(node.ipport());
    const struct {
        const char* command;
        Json options;
        const char* error;
    } cases[] = {
        {"nosuchcommand", Json::array({"x", Json::array({1, 2})}), "Unknown command 'nosuchcommand'"},
        {"balanceget", Json::array({5}), "balanceget: address must be a text"},
        {"addlistlim", Json::array({"a", "-1"}), "addlistlim: count must be a whole number from 0"},
        {"addlistlim", Json::array({"a", 5000}), "addlistlim: count must not exceed 1000"},
        {"globalbalanceget", Json::array({"a"}), "globalbalanceget: addresses must be a list of texts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conn.command(c.command, c.options, 5), Json({{"error", c.error}})) << c.command;
        EXPECT_EQ(conn.command("aliascheck", Json::array({"free"}), 5), "Alias free") << "after " << c.command;
    }
    EXPECT_EQ(conn.command("addlistlim", Json::array({"a", "3"}), 5), Json::array());
}

// Each fault switch, seen through a Connection.
TEST(DevNodeServer, FaultSwitchesBreakRepliesAsAsked) {
    {
        DevNode node({"--fault", "close@wstatusget"});
        Connection conn(node.ipport());
        EXPECT_TRUE(conn.command("statusjson", std::nullopt, 5).is_object());
        try {
            conn.command("wstatusget", std::nullopt, 5);
            ADD_FAILURE() << "no failure";
        } catch (const ConnectionError& e) {
            EXPECT_STREQ(e.what(), "Socket EOF");
        }
    }
    {
        DevNode node({"--fault", "late:2@mpgetfor"});
        Connection conn(node.ipport());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(conn.command("mpgetfor", Json::array({"a"}), 0.2), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(conn.connected());
        EXPECT_EQ(conn.command("aliascheck", Json::array({"x"}), 5), "Alias free");
    }
    {
        // One broken reply: the command's retry on a new connection gets a good one.
        DevNode node({"--fault", "bad-json#1", "--fault", "trickle:0@aliascheck"});
        Connection conn(node.ipport());
        EXPECT_TRUE(conn.command("statusjson", std::nullopt, 5).is_object());
        EXPECT_EQ(conn.command("aliascheck", Json::array({"x"}), 5), "Alias free");
    }
    {
        DevNode node({"--fault", "eof-body@statusjson", "--fault", "bad-header@statusget"});
        Connection conn(node.ipport());
        try {
            conn.command("statusjson", std::nullopt, 5);
            ADD_FAILURE() << "no failure";
        } catch (const ConnectionError& e) {
            EXPECT_STREQ(e.what(), "Connections: Socket EOF2");
        }
        EXPECT_THROW(conn.command("statusget", std::nullopt, 5), ConnectionError);
    }
}

TEST(DevNodeServer, ServerListEndpointsListThisNode) {
    DevNode node({"--http-port", "0"});
    ASSERT_GT(node.http_port(), 0);
    for (const char* path : {"/servers/wallet/legacy.json", "/api/legacy.json"}) {
        const Json list = Json::parse(http_get(node.http_port(), path));
        ASSERT_EQ(list.size(), 1u) << path;
        EXPECT_EQ(list[0]["ip"], "127.0.0.1");
        EXPECT_EQ(list[0]["port"], node.port());
        EXPECT_EQ(list[0]["active"], true);
        EXPECT_EQ(list[0]["version"], "0.1.6");
        EXPECT_EQ(list[0]["height"], 1);
        for (const char* key : {"clients", "total_slots"}) EXPECT_TRUE(list[0][key].is_number()) << key;
    }
    EXPECT_EQ(http_get(node.http_port(), "/other"), "HTTP/1.1 404 Not Found");
}

TEST(DevNodeServer, StopsCleanlyOnSigtermAndKeepsItsLedger) {
    const Account a = ecdsa_account(kEcdsaKey1);
    const Account b = ecdsa_account(kEcdsaKey2);
    DevNode node({"--fund", fund(a, "10"), "--block-interval", "0.1"});
    {
        Connection conn(node.ipport());
        ASSERT_EQ(conn.command("mpinsert", Json::array({a.transfer(b.address, 2)}), 5).back(), "Success");
        poll_until(conn, "balanceget", Json::array({b.address}),
                   [](const Json& r) { return r.is_array() && r[0] == "2.00000000"; });
        // A client that stays connected does not hold the node up.
        EXPECT_EQ(node.stop(), 0);
    }
    node.start();
    Connection conn(node.ipport());
    EXPECT_EQ(conn.command("balanceget", Json::array({a.address}), 5)[0], "7.99000000");
    EXPECT_EQ(conn.command("statusjson", std::nullopt, 5)["blocks"], 2);
    EXPECT_NE(node.output().find("funding applies to a new ledger only"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
