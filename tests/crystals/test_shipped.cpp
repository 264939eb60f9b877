// The crystals that ship with the wallet (the network and alias crystals), switched on and
// served by the application against a quarvel-devnode, and without a wallet server.
#include <regex>

#include "client/util.h"
#include "common/files.h"
#include "modules/helpers.h"
#include "pages/pages_fixture.h"

using namespace qv;
using namespace qv::test;

namespace {

using Json = nlohmann::ordered_json;

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The text of the element with this id (up to the first end tag of its kind), without
// tags and without the white space around it.
std::string text_of(const std::string& body, const std::string& id) {
    const std::regex element("<(\\w+)[^>]*id=\"" + id + "\"[^>]*>([\\s\\S]*?)</\\1>");
    std::smatch m;
    if (!std::regex_search(body, m, element)) return "";
    const std::string text = std::regex_replace(m[2].str(), std::regex("<[^>]*>"), "");
    const auto first = text.find_first_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

class ShippedCrystalsTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        write_file_atomic(dir / "crystals.json", R"({"10_network": true, "20_alias": true})");
    }

    // The data that the network page hands to its chart script.
    static Json chart_data(const std::string& body) {
        const std::regex data(R"re(<script type="application/json" id="qv-network-data">([^<]*)</script>)re");
        std::smatch m;
        return std::regex_search(body, m, data) ? Json::parse(m[1].str()) : Json();
    }

    // A fresh alias, so that runs of the suite against one node do not meet.
    static std::string fresh_alias() {
        static int counter = 0;
        return "shipped" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    }
};

}  // namespace

TEST_F(ShippedCrystalsTest, TheNetworkCrystalShowsTheHeightAndTheSupplyCurve) {
    start();
    const Reply page = get("/crystal/network/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(app->quarvel_vars()["crystals"], (Json{"network", "alias"}));
    EXPECT_EQ(app->quarvel_vars()["crystals_icons"], (Json{"lan", "alternate_email"}));
    EXPECT_TRUE(has(page.body, "qv-navbar")) << "inside the theme's frame";
    const std::string height = text_of(page.body, "qv-network-height");
    ASSERT_TRUE(std::regex_match(height, std::regex("\\d+"))) << page.body;
    EXPECT_EQ(text_of(page.body, "qv-network-server"), node->ipport());

    const Json chart = chart_data(page.body);
    ASSERT_TRUE(chart.is_object()) << page.body;
    const auto& colors = graph_colors_rgba();
    EXPECT_EQ(chart["colors"], (Json{{"curve", colors[2]}, {"now", colors[0]}}));
    const Json& curve = chart["curve"];
    ASSERT_EQ(curve.size(), 63u) << "60 steps from block 0, and both sides of the formula's change";
    EXPECT_EQ(curve[0]["x"], 0);
    EXPECT_EQ(curve.back()["x"], 3000000);
    for (const auto& point : curve) {
        const double expected = QuarvelUtil::height_to_supply(point["x"].get<double>());
        EXPECT_NEAR(point["y"].get<double>(), expected, 0.005) << point;
    }
    ASSERT_EQ(chart["now"].size(), 1u);
    EXPECT_EQ(chart["now"][0]["x"].dump(), height);

    // the home page's footer carries the height
    const Reply home = get("/");
    ASSERT_EQ(home.status, 200);
    EXPECT_TRUE(std::regex_search(text_of(home.body, "qv-network-footer"), std::regex("Current block height: \\d+")))
        << home.body;
    EXPECT_EQ(get("/crystal/network/static/network.js").status, 200);
    EXPECT_EQ(get("/crystal/network/elsewhere").status, 200) << "a message page";
}

TEST_F(ShippedCrystalsTest, TheAliasCrystalLooksUpAndPreparesTheRegistration) {
    start();
    const std::string alias = fresh_alias();
    const std::string data = "alias=" + alias;

    Reply page = get("/crystal/alias/?alias=" + alias);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(has(text_of(page.body, "qv-alias-answer"), "free"));
    EXPECT_EQ(text_of(page.body, "qv-alias-data"), data);
    EXPECT_EQ(text_of(page.body, "qv-alias-fee"), QuarvelUtil::fee_for_tx(data, "") + " QVL");
    // the register form opens the send pop-up with the registration filled in
    EXPECT_TRUE(has(page.body, "<form method=\"get\" action=\"/transactions/send_pop\" data-qv-popup-form"));
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"recipient", ecdsa_address()}, {"amount", "0.00000000"}, {"data", data}})
        EXPECT_TRUE(has(page.body, "name=\"" + name + "\" value=\"" + value + "\"")) << name;
    // the wallet's addresses, each with its alias (none yet)
    for (const auto& address : {ecdsa_address(), ed25519_address()})
        EXPECT_TRUE(has(page.body, "data-address=\"" + address + "\"")) << address;

    // what the pop-up shows for that form, and its confirmation registers the alias
    const std::string query =
        "recipient=" + ecdsa_address() + "&amount=0.00000000&operation=&data=" + web::url_encode(data);
    const Reply pop = get("/transactions/send_pop?" + query);
    EXPECT_EQ(text_of(pop.body, "qv-confirm-recipient"), ecdsa_address()) << pop.body;
    EXPECT_EQ(text_of(pop.body, "qv-confirm-data"), data);
    const Reply sent = post("/transactions/confirmpop", {{"recipient", ecdsa_address()},
                                                         {"amount", "0.00000000"},
                                                         {"operation", ""},
                                                         {"data", data}});
    ASSERT_TRUE(has(sent.body, "Transaction sent")) << sent.body;
    page = get("/crystal/alias/?alias=" + alias);
    EXPECT_TRUE(has(text_of(page.body, "qv-alias-answer"), "taken")) << page.body;
    EXPECT_FALSE(has(page.body, "qv-alias-register"));

    // bad names are refused before the node is asked
    page = get("/crystal/alias/?alias=" + std::string(101, 'a'));
    EXPECT_TRUE(has(text_of(page.body, "qv-alias-answer"), "The alias is too long.")) << page.body;
}

TEST_F(ShippedCrystalsTest, ReadOnlyModeHidesTheRegistration) {
    app::Options options;
    options.romode = true;
    start(options);
    const Reply page = get("/crystal/alias/?alias=" + fresh_alias());
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(has(text_of(page.body, "qv-alias-answer"), "free"));
    EXPECT_TRUE(has(page.body, "id=\"qv-alias-readonly\""));
    EXPECT_FALSE(has(page.body, "qv-alias-register"));
}

TEST_F(ShippedCrystalsTest, WithoutAWalletServerThePagesStillShow) {
    app::Options options;
    options.server = "127.0.0.1:1";  // nobody listens
    start(options);
    Reply page = get("/crystal/network/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(has(page.body, "id=\"qv-network-offline\""));
    EXPECT_EQ(chart_data(page.body)["now"], Json::array()) << "no point for the current height";
    EXPECT_FALSE(has(get("/").body, "qv-network-footer"));

    page = get("/crystal/alias/?alias=someone");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(has(text_of(page.body, "qv-alias-answer"), "The wallet server did not answer."));
    EXPECT_TRUE(has(page.body, "data-address=\"" + ecdsa_address() + "\"")) << "the addresses still show";
}
