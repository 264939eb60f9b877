// The about, network, messages, tools and tokens pages through the application's request
// dispatch (no sockets), against quarvel-devnode where a wallet server is needed.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "app/application.h"
#include "app/options.h"
#include "client/multiwallet.h"
#include "client/wallet.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/hash.h"
#include "devnode.h"
#include "web/http.h"

using namespace qv;
using namespace qv::app;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The token sent both as the _xsrf cookie and in each form or query, so the two agree; a different
// value, as in the connect test, is refused.
const std::string kXsrf(64, 'a');
// A loopback port where nobody listens: connecting is refused at once.
const std::string kNobody = "127.0.0.1:1";
// The published secp256k1 test keys 1 and 2.
const std::string kKeyA = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kKeyB = "0000000000000000000000000000000000000000000000000000000000000002";

// A private folder whose wallet holds two ECDSA addresses, A and B.
class PagesTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place and creates the folder, so each test gets its own
    // wallet and options files.
    void SetUp() override {
        char tmpl[] = "/tmp/qv-about-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // The wallet file is written in the folder make_app hands to the application, so the
        // application sees these two addresses.
        QuarvelMultiWallet wallet(dir / "wallet.json");
        wallet.import_ecdsa_pk(kKeyA, "alice");
        wallet.import_ecdsa_pk(kKeyB, "bob");
        // a and b are the first and second entries of addresses().
        a = wallet.addresses()[0]["address"];
        b = wallet.addresses()[1]["address"];
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<Application> make_app(const std::string& server, bool romode = false, bool nowallet = false) {
        Options options;
        // Matches the Host header that call sends.
        options.port = 18888;
        options.server = server;
        options.crystals = false;
        options.romode = romode;
        options.nowallet = nowallet;
        return std::make_unique<Application>(options, fs::path(QV_BINARY_DIR) / "bin", dir);
    }

    // One request with the session, the XSRF cookie and `cookies`; a POST carries the
    // form `form` and the XSRF field.
    static httplib::Response call(Application& app, const std::string& method, const std::string& target,
                                  const std::string& form = "", const std::string& cookies = "") {
        httplib::Request req;
        req.method = method;
        req.target = target;
        // The router sees the path without the query string, as a server would set it.
        req.path = target.substr(0, target.find('?'));
        req.headers.emplace("Host", "127.0.0.1:18888");
        // Each request carries the application's own session cookie name and value, plus the XSRF
        // cookie.
        std::string cookie = app.session_cookie_name() + "=" + app.session_value() + "; _xsrf=" + kXsrf;
        if (!cookies.empty()) cookie += "; " + cookies;
        req.headers.emplace("Cookie", cookie);
        if (method == "POST") {
            req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
            // The token is appended after any fields, so POST handlers find the same token in body
            // and cookie; an empty form sends only the token.
            req.body = (form.empty() ? "" : form + "&") + "_xsrf=" + kXsrf;
        }
        httplib::Response res;
        // The application handles the request in-process and fills res.
        app.handle(req, res);
        return res;
    }

    httplib::Response as(const std::string& address, Application& app, const std::string& method,
                         const std::string& target, const std::string& form = "") {
        // The "address" cookie selects the wallet address the page acts for.
        return call(app, method, target, form, "address=" + address);
    }

    // options.json is where the application saves its network settings, as the network tests read
    // back.
    ordered_json options_file() const { return ordered_json::parse(read_file(dir / "options.json")); }

    fs::path dir;
    std::string a, b;
};

bool has(const httplib::Response& res, const std::string& text) { return res.body.find(text) != std::string::npos; }

// The result text of a result pop-up (the read-only text area), with the page's escapes undone.
std::string result_of(const httplib::Response& res) {
    const auto area = res.body.find("id=\"qv-result\"");
    if (area == std::string::npos) return "";
    // The text begins after the '>' that closes the textarea tag and runs to the next </textarea>.
    const auto start = res.body.find('>', area) + 1;
    std::string text = res.body.substr(start, res.body.find("</textarea>", start) - start);
    // "&amp;" is undone last, so an escaped entity such as "&amp;lt;" comes out as the literal
    // "&lt;" and not as "<".
    for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), plain);
    return text;
}

}  // namespace

// --- the about pages ---

TEST_F(PagesTest, DispatchOfTheAboutToolsTokensAndMessagesPages) {
    // With kNobody every wallet-server call fails at once, so only routing and rendering are
    // exercised.
    auto app = make_app(kNobody);
    // Each case names a request, its status and a text the body must contain, and an empty text
    // checks the status only. The connect cases carry a valid token, so their 400 comes from the
    // host and port: missing, without port, without host, or with a port above 65535.
    const struct {
        std::string method, target;
        int status;
        std::string shows;
    } cases[] = {
        {"GET", "/about/", 200, "libsecp256k1"},
        {"GET", "/about/credits", 200, "BSL-1.0"},
        {"GET", "/about/help", 200, "id=\"help-network\""},
        {"GET", "/about/network", 200, "id=\"qv-custom-server\""},
        {"GET", "/about/nothing", 404, ""},
        {"POST", "/about/credits", 405, ""},
        {"POST", "/about/quit", 405, ""},
        {"GET", "/about/setlang", 400, ""},
        {"GET", "/about/setlang/", 400, ""},
        {"GET", "/about/connect/?_xsrf=" + kXsrf, 400, ""},
        {"GET", "/about/connect/127.0.0.1?_xsrf=" + kXsrf, 400, ""},
        {"GET", "/about/connect/:5658?_xsrf=" + kXsrf, 400, ""},
        {"GET", "/about/connect/127.0.0.1:99999?_xsrf=" + kXsrf, 400, ""},
        {"GET", "/messages/", 200, "action=\"/messages/sign_pop\""},
        {"GET", "/tools/", 200, "action=\"/tools/sublimate\""},
        {"GET", "/tools/other", 404, ""},
        {"GET", "/tokens/", 200, "token:issue"},
        {"GET", "/tokens/list", 200, "token:issue"},
        {"GET", "/tokens/other", 404, ""},
        {"POST", "/tokens/", 405, ""},
    };
    for (const auto& c : cases) {
        // These requests carry no address cookie.
        const auto res = call(*app, c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        if (!c.shows.empty()) {
            EXPECT_TRUE(has(res, c.shows)) << c.target;
        }
    }
    // every form of these pages carries the XSRF field
    for (const char* page : {"/about/network", "/messages/", "/tools/"}) {
        const auto body = call(*app, "GET", page).body;
        std::size_t forms = 0, fields = 0;
        // ++at steps past each match so the next search starts after it. The totals must be equal,
        // which holds when each form has one field and no field stands outside a form.
        for (std::size_t at = 0; (at = body.find("<form", at)) != std::string::npos; ++at) ++forms;
        for (std::size_t at = 0; (at = body.find("name=\"_xsrf\"", at)) != std::string::npos; ++at) ++fields;
        EXPECT_GT(forms, 0u) << page;
        EXPECT_EQ(forms, fields) << page;
    }
    // the refused server check left the custom server alone
    EXPECT_EQ(app->custom_api()["ipport"], kNobody);
}

TEST_F(PagesTest, NetworkFormSavesRefusesAndClearsTheCustomServer) {
    // An empty server starts the application without a custom server.
    auto app = make_app("");
    const auto& vars = app->quarvel_vars();

    // The POST goes to "/about/", which takes the network form too; the empty port becomes 5658,
    // as the notice and the options file show.
    auto res = call(*app, "POST", "/about/", "api_server=127.0.0.1&api_port=");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(vars["network_message"],
              (ordered_json{{"type", "success"}, {"title", "Network"},
                            {"message", "Custom wallet server saved: 127.0.0.1:5658"}}));
    EXPECT_TRUE(has(res, "Custom wallet server saved: 127.0.0.1:5658"));
    // Host and port are saved as strings.
    EXPECT_EQ(options_file()["custom_api_server"], "127.0.0.1");
    EXPECT_EQ(options_file()["custom_api_port"], "5658");

    res = call(*app, "POST", "/about/network", "api_server=127.0.0.1&api_port=70000");
    EXPECT_EQ(vars["network_message"]["type"], "warning");
    EXPECT_EQ(vars["network_message"]["title"], "Error");
    EXPECT_EQ(vars["network_message"]["message"], "Port must be between 1 and 65535.");
    EXPECT_EQ(app->custom_api()["ipport"], "127.0.0.1:5658");
    EXPECT_EQ(options_file()["custom_api_port"], "5658");

    // the fields come from the form body: the query's action does not clear
    call(*app, "POST", "/about/network?action=clear", "action=save&api_server=127.0.0.1&api_port=5700");
    // The save came from the body's action, so the port is now 5700.
    EXPECT_EQ(app->custom_api()["ipport"], "127.0.0.1:5700");

    // Clearing empties the custom server both in memory and in the file.
    res = call(*app, "POST", "/about/network", "action=clear");
    EXPECT_EQ(vars["network_message"],
              (ordered_json{{"type", "info"}, {"title", "Network"},
                            {"message", "Custom wallet server removed. Automatic discovery is enabled again."}}));
    EXPECT_EQ(app->custom_api()["ipport"], "");
    EXPECT_EQ(options_file()["custom_api_server"], "");

    // an empty server saves none: discovery again, and the notice ends after the colon
    call(*app, "POST", "/about/network", "api_server=&api_port=80");
    // The notice is built from an empty server, so nothing follows the colon, and no custom server
    // is set.
    EXPECT_EQ(vars["network_message"]["message"], "Custom wallet server saved: ");
    EXPECT_EQ(app->custom_api()["ipport"], "");
}

TEST_F(PagesTest, ConnectNeedsTheTokenAndKeepsAServerThatDoesNotAnswer) {
    {
        // No custom server at start, and the two refused calls must leave no setting and no
        // options.json.
        auto app = make_app("");
        // Without a token, or with a wrong one, the connect link answers 403.
        EXPECT_EQ(call(*app, "GET", "/about/connect/" + kNobody).status, 403);
        EXPECT_EQ(call(*app, "GET", "/about/connect/" + kNobody + "?_xsrf=" + std::string(64, 'b')).status, 403);
        EXPECT_EQ(app->custom_api()["ipport"], "");
        EXPECT_FALSE(fs::exists(dir / "options.json"));

        // With the token the server is saved even though the connection is refused, and the
        // warning says so.
        const auto res = call(*app, "GET", "/about/connect/" + kNobody + "?_xsrf=" + kXsrf);
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(app->quarvel_vars()["network_message"],
                  (ordered_json{{"type", "warning"}, {"title", "Network"},
                                {"message", "Could not connect to the selected wallet server. The setting was saved."}}));
        EXPECT_EQ(app->custom_api()["ipport"], kNobody);
    }
    // after a restart the wallet still uses that server
    auto restarted = make_app("");
    // A new Application over the same folder reads the saved server back; the first application
    // ended with the block above.
    EXPECT_EQ(restarted->custom_api()["ipport"], kNobody);
    // The custom server is the client's only initial candidate.
    EXPECT_EQ(restarted->quarvel_client().initial_servers_list(), std::vector<std::string>{kNobody});
}

TEST_F(PagesTest, NetworkPageListsTheServersAndConnectsToOne) {
    // A local node is started, and its HTTP port is read back with http_port().
    test::DevNode node({"--http-port", "0"});
    // Written before make_app, so the application reads api_backup_url at start and fetches its
    // server list from the node.
    save_app_options(dir / "options.json",
                     ordered_json{{"api_backup_url", "http://127.0.0.1:" + std::to_string(node.http_port())}});
    auto app = make_app("");
    const auto& vars = app->quarvel_vars();

    // without a custom server the listed servers become the client's candidates
    auto res = call(*app, "GET", "/about/network");
    ASSERT_EQ(res.status, 200);
    // The node lists exactly one server, itself.
    ASSERT_EQ(vars["network_servers"].size(), 1u);
    EXPECT_EQ(server_map_address(vars["network_servers"][0]), node.ipport());
    EXPECT_EQ(app->quarvel_client().servers_list(), std::vector<std::string>{node.ipport()});
    // discovery chose it already: it is in use
    EXPECT_TRUE(has(res, "data-server=\"" + node.ipport() + "\""));
    EXPECT_TRUE(has(res, "In use"));

    // Connecting to a server that answers leaves no notice (network_message is false) and marks
    // the server connected and custom.
    res = call(*app, "GET", "/about/connect/" + node.ipport() + "?_xsrf=" + kXsrf);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(vars["network_message"], false);
    EXPECT_EQ(vars["server"]["server"], node.ipport());
    EXPECT_EQ(vars["server"]["connected"], true);
    EXPECT_EQ(app->custom_api()["ipport"], node.ipport());
    EXPECT_TRUE(has(res, "id=\"qv-custom-badge\""));

    // with a custom server the client keeps its own list; the page still shows the listed ones
    call(*app, "POST", "/about/network", "api_server=" + kNobody);
    res = call(*app, "GET", "/about/network");
    // With a custom server set, that server is the client's only candidate.
    EXPECT_EQ(app->quarvel_client().servers_list(), std::vector<std::string>{kNobody});
    EXPECT_EQ(server_map_address(vars["network_servers"][0]), node.ipport());
    // and offers to connect to them, with the token in the link
    EXPECT_TRUE(has(res, "href=\"/about/connect/" + node.ipport() + "?_xsrf=" + kXsrf + "\""));

    // The refresh runs in the background, and the page only reports that it started.
    call(*app, "GET", "/about/refresh");
    EXPECT_EQ(vars["network_message"]["message"], "Refreshing wallet server information in the background.");
}

TEST_F(PagesTest, LanguageSwitchAndQuit) {
    auto app = make_app(kNobody);
    // Choosing a language redirects to "/" and sets a lang cookie without Max-Age or Expires, so
    // it lasts only for the browser session.
    auto res = call(*app, "GET", "/about/setlang/de");
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.get_header_value("Location"), "/");
    const std::string cookie = res.get_header_value("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("lang=de; Path=/")) << cookie;
    EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
    EXPECT_EQ(cookie.find("Expires"), std::string::npos);
    // The lang cookie alone switches the credits page to German.
    EXPECT_TRUE(has(call(*app, "GET", "/about/credits", "", "lang=de"), "Mitwirkende"));

    // "*" is sent URL-encoded in the cookie value.
    const std::string automatic = call(*app, "GET", "/about/setlang/*").get_header_value("Set-Cookie");
    // substr(5) skips "lang=", and the value ends at the first ';'.
    const std::string value = automatic.substr(5, automatic.find(';') - 5);
    EXPECT_EQ(web::url_decode(value, false), "*");

    // quitting needs the token even as a GET
    EXPECT_EQ(call(*app, "GET", "/about/quit").status, 403);
    // With the token the quit page answers 200 with its success notice.
    res = call(*app, "GET", "/about/quit?_xsrf=" + kXsrf);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(has(res, "alert-success"));
    EXPECT_TRUE(has(res, "Plinden Wallet is shutting down."));
}

// --- messages, tools ---

TEST_F(PagesTest, SigningQuotesFiftyCharactersAndSignsTheWholeMessage) {
    auto app = make_app(kNobody);
    const std::string fifty(50, 'x');
    const std::string umlauts = std::string(49, 'x') + "\xc3\xa4\xc3\xb6";  // 51 characters, 53 bytes
    // The quote keeps 50 characters and adds "[...]" only when more follow. Characters are counted
    // as UTF-8 code points, so 49 x and "ä" fill the 50. The quote is HTML-escaped.
    const struct {
        std::string message, quoted;
    } cases[] = {
        {fifty, fifty},
        {fifty + "y", fifty + "[...]"},
        {umlauts, std::string(49, 'x') + "\xc3\xa4[...]"},
        {"<b>'hi'</b>", "&lt;b&gt;&#39;hi&#39;&lt;/b&gt;"},
    };
    for (const auto& c : cases) {
        const auto res = as(a, *app, "POST", "/messages/sign_pop", "data=" + web::url_encode(c.message));
        ASSERT_EQ(res.status, 200);
        EXPECT_TRUE(has(res, "Your message '" + c.quoted + "' has been signed.")) << res.body;
        EXPECT_TRUE(has(res, "<title>Sign message</title>"));
        // The result must equal the client's own signature of the full message, not of the quoted
        // part, so the test relies on two signatures of one message giving the same text.
        EXPECT_EQ(result_of(res), app->quarvel_client().sign(c.message).value()) << c.message;
    }
}

TEST_F(PagesTest, PinLockAndAddressChecksGuardTheKey) {
    auto app = make_app(kNobody);
    // no address selected yet
    auto res = call(*app, "POST", "/messages/sign_pop", "data=hello");
    EXPECT_TRUE(has(res, "Error: No Wallet")) << res.body;
    EXPECT_TRUE(has(res, "Load your wallet first"));

    auto& wallet = app->quarvel_client().multiwallet();
    // Once a PIN of 1234 is set, each key operation must send it as the token field.
    wallet.set_spend("PIN", "1234");
    for (const std::string target : {"/messages/sign_pop", "/messages/decrypt_pop"}) {
        // A missing token and tokens one digit short or long are each refused.
        for (const std::string token : {"", "&token=123", "&token=12345"}) {
            res = as(a, *app, "POST", target, "data=hello" + token);
            EXPECT_TRUE(has(res, "Invalid PIN Number")) << target << token;
            EXPECT_TRUE(has(res, "alert-warning"));
        }
    }
    // The right PIN yields a result.
    EXPECT_FALSE(result_of(as(a, *app, "POST", "/messages/sign_pop", "data=hello&token=1234")).empty());
    // encrypting needs no PIN: it only fails later, for a recipient the node does not know
    res = as(a, *app, "POST", "/messages/encrypt_pop", "data=hello&recipient=" + b);
    EXPECT_TRUE(has(res, "Could not encrypt the message.")) << res.body;

    // Once the wallet is encrypted and locked, even the right PIN is refused: the lock is reported
    // instead, for signing and decrypting alike.
    wallet.encrypt("secret");
    wallet.lock();
    res = as(a, *app, "POST", "/messages/sign_pop", "data=hello&token=1234");
    EXPECT_TRUE(has(res, "Error: Encrypted wallet"));
    EXPECT_TRUE(has(res, "You have to unlock your wallet first"));
    EXPECT_TRUE(has(as(a, *app, "POST", "/messages/decrypt_pop", "data=x&token=1234"),
                    "You have to unlock your wallet first"));
    // the messages page still renders, and says why signing waits
    EXPECT_TRUE(has(as(a, *app, "GET", "/messages/"), "id=\"qv-messages-locked\""));
}

TEST_F(PagesTest, EncryptAndDecryptThroughTheNode) {
    // The node starts with 100 funded to a.
    test::DevNode node({"--fund", a + "=100"});
    auto app = make_app(node.ipport());
    // the node knows a public key once its address has sent a transaction
    app->quarvel_client().set_address(a);
    // The send lets the node learn a's public key, which encryption to a needs.
    ASSERT_TRUE(app->quarvel_client().send(b, 1.0));

    // Quotes, an ampersand, angle brackets and a multi-byte character test escaping both in the
    // form and in the result area.
    const std::string text = "Meet at the \"old\" bridge & bring <tea> \xe2\x98\x95";
    auto res = as(a, *app, "POST", "/messages/encrypt_pop",
                  "data=" + web::url_encode(text) + "&recipient=" + a);
    ASSERT_TRUE(has(res, "Your message has been encrypted.")) << res.body;
    EXPECT_TRUE(has(res, "<title>Encrypt message</title>"));
    // The envelope is the unescaped text of the result area.
    const std::string envelope = result_of(res);

    // Decrypting as a, the recipient, gives back the exact text.
    res = as(a, *app, "POST", "/messages/decrypt_pop", "data=" + web::url_encode(envelope));
    ASSERT_TRUE(has(res, "Your message has been decrypted.")) << res.body;
    EXPECT_EQ(result_of(res), text);

    // the tools page encrypts the same way, also by GET
    res = as(a, *app, "GET", "/tools/sublimate?data=hi&recipient=" + a);
    ASSERT_TRUE(has(res, "Your message has been encrypted."));
    // The client itself can decrypt what the tools page produced.
    EXPECT_EQ(app->quarvel_client().decrypt(result_of(res)), "hi");

    // a key that does not fit: the decryption's own error
    res = as(b, *app, "POST", "/messages/decrypt_pop", "data=" + web::url_encode(envelope));
    // Decrypting as b, whose key does not fit, shows the failure notice as a danger alert.
    EXPECT_TRUE(has(res, "Could not decrypt the message."));
    EXPECT_TRUE(has(res, "alert-danger"));
}

TEST_F(PagesTest, EmptyInputsUnknownOperationsAndFailures) {
    auto app = make_app(kNobody);
    // Each case posts as a and expects a 200 pop-up with the text; operation names are
    // HTML-escaped in the notice.
    const struct {
        std::string target, form, shows;
    } cases[] = {
        // the message is checked before the recipient
        {"/messages/encrypt_pop", "data=&recipient=", "Message is empty"},
        {"/messages/encrypt_pop", "data=hi&recipient=", "Recipient is empty"},
        {"/tools/", "data=&recipient=", "Message is empty"},
        {"/tools/sublimate", "data=hi", "Recipient is empty"},
        // POST /messages/ names "sign", which is no operation
        {"/messages/", "", "Unexpected error while processing the message request. Unknown operation &#39;sign&#39;"},
        {"/messages/bogus<i>", "", "Unknown operation &#39;bogus&lt;i&gt;&#39;"},
    };
    for (const auto& c : cases) {
        const auto res = as(a, *app, "POST", c.target, c.form);
        EXPECT_EQ(res.status, 200) << c.target;
        EXPECT_TRUE(has(res, c.shows)) << c.target << "\n" << res.body;
        EXPECT_TRUE(has(res, "class=\"qv-pop\"")) << c.target;
    }
    // A GET to an unknown operation gives the same notice.
    EXPECT_TRUE(has(as(a, *app, "GET", "/messages/bogus"), "Unknown operation &#39;bogus&#39;"));
    // on the tools page a failing encryption is the error page
    EXPECT_EQ(as(a, *app, "POST", "/tools/", "data=hi&recipient=" + b).status, 500);
}

TEST_F(PagesTest, ReadOnlyModeRefusesTheKeyOperations) {
    // The second argument turns on read-only mode.
    auto app = make_app(kNobody, true);
    for (const char* target : {"/messages/sign_pop", "/messages/decrypt_pop", "/messages/encrypt_pop", "/tools/"}) {
        // Each key operation answers 200 with the refusal and an empty result.
        const auto res = as(a, *app, "POST", target, "data=hi&recipient=" + b);
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_TRUE(has(res, "Read only mode, command is not allowed")) << target;
        EXPECT_EQ(result_of(res), "") << target;
    }
    for (const char* page : {"/messages/", "/tools/", "/tokens/", "/about/network"})
        EXPECT_EQ(as(a, *app, "GET", page).status, 200) << page;
}

TEST_F(PagesTest, EveryPageRendersWithALegacySingleKeyWallet) {
    // nowallet true starts with an empty single-key wallet, and false loads an RSA key file.
    const struct {
        bool nowallet;
        std::string sign_shows;
    } cases[] = {
        {true, "Load your wallet first"},                  // the empty single-key wallet
        {false, "Your message 'hello' has been signed."},  // a key file, signing with RSA
    };
    for (const auto& c : cases) {
        auto app = make_app(kNobody, false, c.nowallet);
        if (!c.nowallet) {
            // The key is read as PEM from the test data folder.
            const RsaKey key = RsaKey::from_pem(read_file(fs::path(QV_TEST_DATA_DIR) / "zentrix" / "rsa2048.pem"));
            const std::string public_pem = key.public_pem();
            // The address is the SHA-224 hex of the public PEM text, the same formula
            // RSAScheme::public_key_to_address uses, and the pair is saved as legacy.der in the
            // test folder.
            keys_save(key.private_pem(), public_pem, hex_encode(sha224(as_bytes(public_pem))), dir / "legacy.der");
            app->quarvel_client().load_wallet(dir / "legacy.der");
        }
        for (const char* page : {"/about/", "/about/help", "/about/network", "/about/refresh", "/messages/",
                                 "/tools/", "/tokens/"})
            EXPECT_EQ(call(*app, "GET", page).status, 200) << page << " nowallet=" << c.nowallet;
        // Signing without the address cookie uses the loaded legacy wallet, or reports that none
        // is loaded.
        const auto res = call(*app, "POST", "/messages/sign_pop", "data=hello");
        EXPECT_TRUE(has(res, c.sign_shows)) << res.body;
        // The network form still saves with either wallet.
        EXPECT_EQ(call(*app, "POST", "/about/network", "api_server=" + kNobody).status, 200);
    }
}
