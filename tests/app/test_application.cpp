// The application end to end through its request dispatch (no sockets): the page state and
// its banners with and without a wallet server, and the JSON gateway.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "app/application.h"
#include "app/lifecycle.h"
#include "client/multiwallet.h"
#include "devnode.h"

using namespace qv;
using namespace qv::app;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "0000000000000000000000000000000000000000000000000000000000000001";

// A private folder whose wallet holds one ECDSA address (quick to make, unlike the RSA
// "default" address of a first start).
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-app-XXXXXX";
        dir = ::mkdtemp(tmpl);
        QuarvelMultiWallet wallet(dir / "wallet.json");
        wallet.import_ecdsa_pk(kKey, "test");
        address = wallet.addresses()[0]["address"];
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<Application> make_app(const std::string& server) {
        Options options;
        options.port = 18888;
        options.server = server;
        options.crystals = false;
        return std::make_unique<Application>(options, fs::path(QV_BINARY_DIR) / "bin", dir);
    }

    // A request of a browser that has been let in (session cookie), with extra cookies.
    static httplib::Response get(Application& app, const std::string& target, const std::string& cookies = "") {
        httplib::Request req;
        req.method = "GET";
        req.target = target;
        req.path = target.substr(0, target.find('?'));
        req.headers.emplace("Host", "127.0.0.1:18888");
        req.headers.emplace("Cookie", app.session_cookie_name() + "=" + app.session_value() + cookies);
        httplib::Response res;
        app.handle(req, res);
        return res;
    }
    httplib::Response get_with_address(Application& app, const std::string& target) {
        return get(app, target, "; address=" + address);
    }

    fs::path dir;
    std::string address;
};

// Port 1 on the loopback interface: connecting there is refused at once.
std::string nobody_listens() { return "127.0.0.1:1"; }

}  // namespace

TEST_F(AppTest, OfflinePagesShowTheBannerAndNA) {
    auto app = make_app(nobody_listens());
    const auto home = get_with_address(*app, "/");
    EXPECT_EQ(home.status, 200);
    const auto& vars = app->quarvel_vars();
    EXPECT_EQ(vars["network_error"]["title"], "Offline Mode");
    EXPECT_EQ(vars["balance"], "N/A");
    EXPECT_EQ(vars["server"]["server"], "127.0.0.1:1");  // the custom server's address
    EXPECT_EQ(vars["server"]["connected"], false);
    EXPECT_EQ(vars["server_status"]["blocks"], "N/A");
    EXPECT_NE(home.body.find("Offline Mode"), std::string::npos);
    // node failures come back as a JSON text, with status 200
    const auto status = get(*app, "/json/statusjson");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(ordered_json::parse(status.body).is_string());
}

TEST_F(AppTest, ConnectedPagesAndTheJsonGateway) {
    test::DevNode node({"--fund", address + "=250"});
    auto app = make_app(node.ipport());
    const auto home = get_with_address(*app, "/");
    ASSERT_EQ(home.status, 200) << home.body;
    const auto& vars = app->quarvel_vars();
    EXPECT_EQ(vars["network_error"], false);
    EXPECT_EQ(vars["server"]["connected"], true);
    EXPECT_EQ(vars["address"], address);
    EXPECT_FALSE(vars["transactions"].empty());
    EXPECT_EQ(vars["lang"]["name"], "English");

    const struct {
        std::string target;
        ordered_json expected;
    } cases[] = {
        {"/json/quarvel.address", address},
        {"/json/quarvel.nothing", nullptr},
        {"/json/settings.app_title", "Plinden Quarvel Wallet"},
        {"/json/settings.cookie_secret", nullptr},
        {"/json/settings.max_addresses", 10},
    };
    for (const auto& c : cases) {
        const auto res = get(*app, c.target);
        EXPECT_EQ(res.status, 200) << c.target;
        EXPECT_EQ(ordered_json::parse(res.body), c.expected) << c.target;
    }
    EXPECT_EQ(ordered_json::parse(get(*app, "/json/quarvel.balance").body), vars["balance"]);
    EXPECT_TRUE(ordered_json::parse(get(*app, "/json/statusjson").body).contains("blocks"));
    const auto balance = ordered_json::parse(get(*app, "/json/balanceget/" + address).body);
    EXPECT_TRUE(balance.is_array() || balance.is_string() || balance.is_number()) << balance;
    EXPECT_NE(get(*app, "/json/settings.quarvel_client").status, 200);
    EXPECT_NE(get(*app, "/json/quarvel.a.b").status, 200);
}

TEST_F(AppTest, HomeWithoutAnAddressGoesToTheWalletPage) {
    auto app = make_app(nobody_listens());
    // the wallet holds an address, but none is selected until the cookie names one
    const auto home = get(*app, "/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.get_header_value("Location"), "/wallet/info");
}

// A second start on a taken port opens the browser on the running wallet and starts nothing.
TEST_F(AppTest, SecondInstanceOnATakenPort) {
    web::WebConfig config;
    config.port = 0;
    web::WebApp running(config);
    ASSERT_TRUE(running.bind());
    EXPECT_TRUE(port_in_use(running.bound_port()));
    const std::string port = std::to_string(running.bound_port());
    // no desktop opener on PATH: the wallet prints the address instead
    const std::string command = "env PATH=/nonexistent QUARVEL_PRIVATE_DIR=" + dir.string() + " " +
                                QV_BINARY_DIR "/bin/quarvel-wallet --port=" + port + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_NE(out.find("Port " + port + " is in use, opening url"), std::string::npos) << out;
    EXPECT_NE(out.find("http://127.0.0.1:" + port + "/?token="), std::string::npos) << out;
    EXPECT_EQ(out.find("Please store your wallets"), std::string::npos) << "no second server starts";
}
