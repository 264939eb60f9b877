#include <regex>

#include "app/transactions.h"
#include "client/util.h"
#include "pages_fixture.h"

using namespace qv;
using namespace qv::test;

namespace {

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The transaction id in a result page: 56 characters of a Base64 signature.
std::string txid_in(const std::string& body) {
    static const std::regex txid("Txid is ([A-Za-z0-9+/=]{56})");
    std::smatch m;
    return std::regex_search(body, m, txid) ? m[1].str() : "";
}

}  // namespace

TEST(PageHelpers, CommandPiecesFillAndAmounts) {
    EXPECT_EQ(app::command_pieces({}), std::vector<std::string>{""});
    EXPECT_EQ(app::command_pieces({"load/global/detail"}), (std::vector<std::string>{"load", "global", "detail"}));
    EXPECT_EQ(app::command_pieces({"import_der//tmp/a.der"}),
              (std::vector<std::string>{"import_der", "", "tmp", "a.der"}));
    EXPECT_EQ(app::split("a&&b", '&'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(app::join({"", "tmp", "a.der"}, '/'), "/tmp/a.der");
    EXPECT_EQ(app::fill("Txid is {}", "abc"), "Txid is abc");
    EXPECT_EQ(app::fill("no placeholder", "abc"), "no placeholder");

    const std::pair<std::string, std::optional<double>> amounts[] = {
        {"1.5", 1.5}, {" 2 ", 2.0}, {"0.00000001", 1e-8}, {"1e2", 100.0},
        {"", std::nullopt}, {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
    };
    for (const auto& [text, value] : amounts) EXPECT_EQ(app::parse_amount(text), value) << text;
}

TEST_F(PagesTest, TransactionListCapsTheCountAndRefusesNonIntegers) {
    start();
    const Reply capped = get("/transactions/?count=200");
    ASSERT_EQ(capped.status, 200) << capped.body;
    EXPECT_TRUE(has(capped.body, "<option value=\"50\" selected>"));
    EXPECT_TRUE(has(capped.body, "id=\"qv-dt-language\""));
    EXPECT_TRUE(has(capped.body, ecdsa_address())) << "the funding transaction is listed";
    EXPECT_EQ(app->page_title, "Transaction list");
    EXPECT_EQ(get("/transactions/?start=abc").status, 400);
    EXPECT_EQ(get("/transactions/?count=1.5").status, 400);
}

TEST_F(PagesTest, TheListRendersWithoutAWalletServer) {
    app::Options options;
    options.server = "127.0.0.1:1";  // nothing answers there
    start(options);
    const Reply reply = get("/transactions/");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(has(reply.body, "Offline Mode"));
}

TEST_F(PagesTest, UnknownOperationsAndPostsToTheList) {
    start();
    EXPECT_EQ(get("/transactions/nothing").status, 404);
    const Reply empty = post("/transactions/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.empty());
}

TEST_F(PagesTest, SendShowsTheFormThenTheConfirmationWithTheFee) {
    start();
    const Reply form = get("/transactions/send");
    EXPECT_TRUE(has(form.body, "id=\"qv-send-form\""));
    EXPECT_EQ(app->page_title, "Send QVL");

    const Reply refused = post("/transactions/send", {{"recipient", kMessageRecipient}, {"amount", "1"}});
    EXPECT_TRUE(has(refused.body, "Sending to this recipient needs a proper message"));

    const Reply confirmation =
        post("/transactions/send", {{"recipient", kMessageRecipient}, {"amount", "1"}, {"data", "hello"}});
    EXPECT_EQ(app->page_title, "Send QVL: Confirmation");
    EXPECT_TRUE(has(confirmation.body, "Please confirm this transaction"));
    EXPECT_TRUE(has(confirmation.body, "hit the &quot;confirm&quot; button"));
    EXPECT_TRUE(has(confirmation.body, QuarvelUtil::fee_for_tx("hello") + " QVL"));
    EXPECT_TRUE(has(confirmation.body, "action=\"/transactions/confirm\""));
    EXPECT_EQ(mempool_size(ecdsa_address()), 0u) << "nothing is signed before the confirmation";
}

TEST_F(PagesTest, SendPopChecksRecipientUrlAndMessage) {
    start();
    const std::string good_url = QuarvelUtil::create_qvl_url(ed25519_address(), "2.50000000", "", "invoice 7");
    std::string tampered = good_url;
    tampered.replace(tampered.find("2.5"), 3, "9.5");
    const struct {
        std::string query;
        std::string expected;
    } cases[] = {
        {"recipient=%3Cb%3Enope", "Recipient address '&lt;b&gt;nope' seems invalid"},
        {"", "No recipient"},
        {"url=" + web::url_encode(tampered), "Checksum failed"},
        {"recipient=" + kMessageRecipient, "Sending to this recipient needs a proper message"},
        {"url=" + web::url_encode(good_url), "invoice 7"},
        {"recipient=" + ed25519_address() + "&data=x", "0.00000000 QVL"},
    };
    for (const auto& c : cases) {
        const Reply reply = get("/transactions/send_pop?" + c.query);
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_TRUE(has(reply.body, c.expected)) << c.query << "\n" << reply.body;
    }
    const Reply from_url = get("/transactions/send_pop?url=" + web::url_encode(good_url));
    EXPECT_TRUE(has(from_url.body, "action=\"/transactions/confirmpop\""));
    EXPECT_TRUE(has(from_url.body, "2.50000000 QVL"));
    EXPECT_EQ(app->quarvel_vars()["params"]["recipient"], ed25519_address());
}

TEST_F(PagesTest, ConfirmSubmitsAndShowsTheTransactionId) {
    start();
    const std::size_t before = mempool_size(ecdsa_address());
    const Form tx{{"recipient", ed25519_address()}, {"amount", "1.5"}, {"data", "pages test"}};
    const Reply sent = post("/transactions/confirm", tx);
    ASSERT_EQ(sent.status, 200);
    EXPECT_TRUE(has(sent.body, "Transaction sent")) << sent.body;
    EXPECT_EQ(txid_in(sent.body).size(), 56u);
    EXPECT_EQ(mempool_size(ecdsa_address()), before + 1);

    // a GET reaches confirm only with the token
    const std::string query = "recipient=" + ed25519_address() + "&amount=1";
    EXPECT_EQ(get("/transactions/confirm?" + query).status, 403);
    EXPECT_EQ(get("/transactions/confirmpop?" + query).status, 403);
    EXPECT_EQ(mempool_size(ecdsa_address()), before + 1);
    EXPECT_TRUE(has(get("/transactions/confirm?" + query + "&_xsrf=" + kXsrf).body, "Transaction sent"));

    EXPECT_EQ(post("/transactions/confirm", {{"recipient", ed25519_address()}, {"amount", "lots"}}).status, 400);
    EXPECT_EQ(post("/transactions/confirm", {{"amount", "1"}}).status, 400);
}

TEST_F(PagesTest, ConfirmPopShowsTheNodesRefusal) {
    start();
    const Reply refused = post("/transactions/confirmpop", {{"recipient", ed25519_address()}, {"amount", "99999999"}});
    EXPECT_TRUE(has(refused.body, "transaction was not sent.<br>Refused: balance too low")) << refused.body;
    EXPECT_TRUE(has(refused.body, "alert-danger"));

    const Reply sent = post("/transactions/confirmpop", {{"recipient", ed25519_address()}, {"amount", "0.1"}});
    EXPECT_TRUE(has(sent.body, "Success: Transaction sent<br>"));
    EXPECT_EQ(txid_in(sent.body).size(), 56u);
}

TEST_F(PagesTest, PinProtectionGuardsTheSubmission) {
    start();
    ASSERT_EQ(post("/wallet/protection", {{"action", "set_spend"}, {"spend_type", "PIN"}, {"spend_value", "4711"}})
                  .header("Location"),
              "/wallet/info");
    const std::size_t before = mempool_size(ecdsa_address());
    for (const std::string pin : {"", "1234"}) {
        const Reply refused =
            post("/transactions/confirm", {{"recipient", ed25519_address()}, {"amount", "1"}, {"token", pin}});
        EXPECT_TRUE(has(refused.body, "Invalid PIN Number")) << pin;
        EXPECT_TRUE(has(refused.body, "qv-close-window")) << "shown in the pop-up page";
    }
    EXPECT_EQ(mempool_size(ecdsa_address()), before);
    EXPECT_TRUE(has(post("/transactions/send", {{"recipient", ed25519_address()}, {"amount", "1"}}).body,
                    "name=\"token\" type=\"password\""))
        << "the confirmation asks for the PIN";
    const Reply sent =
        post("/transactions/confirm", {{"recipient", ed25519_address()}, {"amount", "1"}, {"token", "4711"}});
    EXPECT_TRUE(has(sent.body, "Transaction sent"));
}

TEST_F(PagesTest, WalletChecksComeFirst) {
    start();
    address_cookie.clear();  // nothing selected yet
    EXPECT_TRUE(has(get("/transactions/send").body, "Load your wallet first"));
    EXPECT_TRUE(has(get("/transactions/receive").body, "Load your wallet first"));
    EXPECT_TRUE(
        has(post("/transactions/confirm", {{"recipient", "x"}, {"amount", "1"}}).body, "Load your wallet first"));

    address_cookie = ecdsa_address();
    ASSERT_EQ(post("/wallet/protection", {{"action", "set_master"}, {"new_master_password", "pw"},
                                          {"new_master_password2", "pw"}})
                  .status,
              302);
    ASSERT_EQ(post("/wallet/protection", {{"action", "lock"}}).status, 302);
    for (const std::string target :
         {"/transactions/send", "/transactions/send_pop?recipient=x", "/transactions/receive"})
        EXPECT_TRUE(has(get(target).body, "Error: Encrypted wallet")) << target;
    EXPECT_TRUE(has(post("/transactions/confirmpop", {{"recipient", "x"}, {"amount", "1"}}).body,
                    "You have to unlock your wallet first"));
}

TEST_F(PagesTest, ReceiveMakesThePaymentUrlAndItsQrCode) {
    start();
    const Reply plain = get("/transactions/receive");
    EXPECT_EQ(app->page_title, "Receive QVL");
    EXPECT_TRUE(has(plain.body, "id=\"qv-qvlurl-none\""));

    const Reply reply = get("/transactions/receive?address=" + ed25519_address() + "&amount=1.5&data=for+you");
    const std::string url = QuarvelUtil::create_qvl_url(ed25519_address(), "1.50000000", "", "for you");
    EXPECT_TRUE(has(reply.body, web::escape(url)));
    EXPECT_TRUE(has(reply.body, "1.50000000 QVL"));
    EXPECT_TRUE(has(reply.body, "src=\"data:image/svg+xml;base64,"));
    EXPECT_EQ(app->quarvel_vars()["params"]["amount"], "1.50000000");

    EXPECT_EQ(get("/transactions/receive?address=" + ed25519_address() + "&amount=much").status, 400);
    EXPECT_TRUE(has(get("/transactions/receive?address=a%2Fb").body, "Error:"));
}

TEST_F(PagesTest, ReadOnlyModeRefusesSendingAndKeepsTheLists) {
    app::Options options;
    options.romode = true;
    start(options);
    for (const std::string target : {"/transactions/send", "/transactions/send_pop?recipient=x",
                                     "/transactions/confirm?recipient=x&amount=1",
                                     "/transactions/confirmpop?recipient=x&amount=1"}) {
        const Reply reply = get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_TRUE(has(reply.body, "Read only mode, command is not allowed")) << target;
    }
    EXPECT_TRUE(has(post("/transactions/confirm", {{"recipient", ed25519_address()}, {"amount", "1"}}).body,
                    "Read only mode, command is not allowed"));
    EXPECT_TRUE(has(get("/transactions/").body, "id=\"qv-transactions\""));
    EXPECT_TRUE(has(get("/transactions/receive?address=" + ed25519_address() + "&amount=1").body, "qvl://pay/"));
}
