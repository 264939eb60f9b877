/*
 * Drives WebApp request handling in-process by building httplib requests and calling handle
 * directly, with no listening socket. SetUp registers routes through handler factories.
 * EchoHandler writes back the route's capture groups and the "name" argument, so routing and
 * decoding can be read off the body, while GetOnly has no post and emits an XSRF form field. send
 * adds a Host header and, unless told not to, the app's session cookie, so each test isolates one
 * check. The checks are routing, methods, XSRF, host and origin, token login, static files,
 * security headers, and the free HTTP helpers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

#include "web/handler.h"
#include "web/http.h"
#include "web/webapp.h"

namespace fs = std::filesystem;
using namespace qv::web;

namespace {

// Answers with what it saw: the route's groups and the "name" argument.
class EchoHandler : public RequestHandler {
public:
    // The factory builds a handler per request, passing the tag given to WebApp::factory so the
    // body shows which route answered.
    EchoHandler(WebApp& app, const httplib::Request& req, httplib::Response& res, std::string tag)
        : RequestHandler(app, req, res), tag_(std::move(tag)) {}
    void get(const std::vector<std::string>& args) override {
        write(tag_);
        for (const auto& a : args) write("|" + a);
        // argument returns an optional, so an absent "name" adds nothing; with repeated values the
        // last one is returned.
        if (auto name = argument("name")) write("|name=" + *name);
    }
    void post(const std::vector<std::string>& args) override {
        // get_argument, unlike argument, ends the request with 400 when "name" is missing, and the
        // value arrives with its surrounding spaces stripped.
        write("posted " + get_argument("name"));
        (void)args;
    }

private:
    std::string tag_;
};

class GetOnly : public RequestHandler {
public:
    using RequestHandler::RequestHandler;
    // xsrf_form_html makes the response set an "_xsrf" cookie and adds a hidden "_xsrf" field to
    // the body.
    void get(const std::vector<std::string>&) override { write("ok " + xsrf_form_html()); }
};

class WebAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/qv-web-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "static" / "css");
        std::ofstream(dir / "static" / "css" / "site.css") << "body{}";
        // secret.txt sits beside, not inside, the static folder, so traversal tests have a real
        // file they must fail to reach.
        std::ofstream(dir / "secret.txt") << "outside";
        WebConfig config;
        // The port must match the Host header that send adds by default, since other ports are
        // refused.
        config.port = 8888;
        config.access_token = "t0ken";
        config.cookie_secret = "cookie-secret";
        config.static_path = dir / "static";
        app = std::make_unique<WebApp>(config);
        app->add_route("/", WebApp::factory<EchoHandler>(std::string("home")));
        app->add_route("/wallet/(.*)", WebApp::factory<EchoHandler>(std::string("wallet")));
        // This route never matches: "/wallet/(.*)" was added earlier and also covers this path.
        app->add_route("/wallet/shadowed", WebApp::factory<EchoHandler>(std::string("never")));
        app->add_route("/get-only/(.*)", WebApp::factory<GetOnly>());
    }
    void TearDown() override { fs::remove_all(dir); }

    httplib::Response send(const std::string& method, const std::string& target, httplib::Headers headers = {},
                           const std::string& body = "", bool with_session = true) {
        httplib::Request req;
        req.method = method;
        req.target = target;
        // The path is the target before "?", percent-decoded with "+" kept literal, while the
        // query stays in target for the handler to parse.
        req.path = url_decode(target.substr(0, target.find('?')), false);
        req.headers = std::move(headers);
        if (!req.has_header("Host")) req.headers.emplace("Host", "127.0.0.1:8888");
        std::string cookie = req.get_header_value("Cookie");
        // A caller's Cookie header is merged with the session cookie into a single header;
        // with_session false leaves the request without a session.
        if (with_session) {
            req.headers.erase("Cookie");
            cookie += (cookie.empty() ? "" : "; ") + app->session_cookie_name() + "=" + app->session_value();
            req.headers.emplace("Cookie", cookie);
        }
        req.body = body;
        httplib::Response res;
        app->handle(req, res);
        return res;
    }

    fs::path dir;
    std::unique_ptr<WebApp> app;
};

}  // namespace

TEST_F(WebAppTest, RoutesMatchTheWholePathFirstWins) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "home"},
        {"/wallet/info", "wallet|info"},
        {"/wallet/shadowed", "wallet|shadowed"},  // the earlier route wins
        {"/wallet/a/b?name=%20x%20&name=last", "wallet|a/b|name=last"},
    };
    for (const auto& [target, body] : cases) {
        const auto res = send("GET", target);
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(res.body, body) << target;
    }
    // Patterns match the whole path, so neither a longer first segment nor a prefix before
    // "/wallet" matches.
    EXPECT_EQ(send("GET", "/walletx").status, 404);
    EXPECT_EQ(send("GET", "/x/wallet/info").status, 404);
    // A route added after earlier requests is still matched.
    app->add_route("/late/(.*)", WebApp::factory<EchoHandler>(std::string("late")));
    EXPECT_EQ(send("GET", "/late/one").body, "late|one");
}

TEST_F(WebAppTest, MethodsAndMissingArguments) {
    // A method the handler does not override gives 405.
    EXPECT_EQ(send("DELETE", "/").status, 405);
    const httplib::Headers form{{"Content-Type", "application/x-www-form-urlencoded"},
                                {"Cookie", "_xsrf=abc"}};
    // The XSRF token is valid here, so the 405 comes from GetOnly lacking post.
    EXPECT_EQ(send("POST", "/get-only/x", form, "_xsrf=abc").status, 405);
    EXPECT_EQ(send("POST", "/", form, "_xsrf=abc").status, 400);  // no "name"
    const auto ok = send("POST", "/", form, "_xsrf=abc&name=+Bob+");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "posted Bob");
}

TEST_F(WebAppTest, PostNeedsTheXsrfToken) {
    const httplib::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "_xsrf=abc"}};
    // The token must be in the body or the X-XSRFToken header and equal the _xsrf cookie; a
    // missing field, one changed character, or an empty field without a cookie all give 403.
    EXPECT_EQ(send("POST", "/", form, "name=x").status, 403);
    EXPECT_EQ(send("POST", "/", form, "name=x&_xsrf=abd").status, 403);
    auto header = form;
    header.emplace("X-XSRFToken", "abc");
    EXPECT_EQ(send("POST", "/", header, "name=x").status, 200);
    const httplib::Headers no_cookie{{"Content-Type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(send("POST", "/", no_cookie, "name=x&_xsrf=").status, 403);
    // a page that shows a form hands out a token cookie
    const auto page = send("GET", "/get-only/form");
    EXPECT_NE(page.get_header_value("Set-Cookie").find("_xsrf="), std::string::npos);
    EXPECT_NE(page.body.find("name=\"_xsrf\""), std::string::npos);
}

TEST_F(WebAppTest, ForeignHostAndOriginAreRefused) {
    // Only loopback host names on the configured port pass. A foreign Origin is refused even for a
    // GET to a path with no route, so that check comes before routing.
    EXPECT_EQ(send("GET", "/", {{"Host", "evil.example:8888"}}).status, 403);
    EXPECT_EQ(send("GET", "/", {{"Host", "127.0.0.1:9999"}}).status, 403);
    EXPECT_EQ(send("GET", "/", {{"Host", "localhost:8888"}}).status, 200);
    EXPECT_EQ(send("GET", "/", {{"Host", "[::1]:8888"}}).status, 200);
    const httplib::Headers foreign{{"Content-Type", "application/x-www-form-urlencoded"},
                                   {"Cookie", "_xsrf=abc"},
                                   {"Origin", "http://evil.example"}};
    EXPECT_EQ(send("POST", "/", foreign, "name=x&_xsrf=abc").status, 403);
    EXPECT_EQ(send("GET", "/json/statusjson", {{"Origin", "http://evil.example"}}).status, 403);
    const httplib::Headers own{{"Content-Type", "application/x-www-form-urlencoded"},
                               {"Cookie", "_xsrf=abc"},
                               {"Origin", "http://127.0.0.1:8888"}};
    EXPECT_EQ(send("POST", "/", own, "name=x&_xsrf=abc").status, 200);
}

TEST_F(WebAppTest, AccessTokenGivesASessionCookie) {
    // Without the session cookie a request gets 403, and the refusal page does not contain the
    // token.
    const auto refused = send("GET", "/", {}, "", false);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find("t0ken"), std::string::npos);
    EXPECT_EQ(send("GET", "/?token=wrong", {}, "", false).status, 403);

    // A correct token parameter sets the session cookie and redirects to the same path with only
    // token removed from the query.
    const auto first = send("GET", "/wallet/info?a=1&token=t0ken", {}, "", false);
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.get_header_value("Location"), "/wallet/info?a=1");
    const auto cookie = first.get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find(app->session_cookie_name() + "=" + app->session_value()), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    // scripts send the token in a header and get the answer at once
    EXPECT_EQ(send("GET", "/", {{"X-Quarvel-Token", "t0ken"}}, "", false).body, "home");
    // theme files need no token
    EXPECT_EQ(send("GET", "/static/css/site.css", {}, "", false).status, 200);
}

TEST_F(WebAppTest, StaticFilesStayInTheirFolder) {
    const auto css = send("GET", "/static/css/site.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.get_header_value("Content-Type"), "text/css; charset=UTF-8");
    // Paths climbing out through "..", a folder and a missing file all give 404.
    EXPECT_EQ(send("GET", "/static/../secret.txt").status, 404);
    EXPECT_EQ(send("GET", "/static/css/../../secret.txt").status, 404);
    EXPECT_EQ(send("GET", "/static/css").status, 404);
    EXPECT_EQ(send("GET", "/static/missing.js").status, 404);
    // versioned by the MD5 of the content
    EXPECT_EQ(app->static_url("css/site.css"), "/static/css/site.css?v=aa676972bbd2b68e94ef8e91e81d20be");
    EXPECT_EQ(app->static_url("missing.js"), "/static/missing.js");
}

TEST_F(WebAppTest, PagesCarryTheSecurityHeaders) {
    // The policy allows no content from other origins, forbids framing and sniffing, and turns off
    // caching.
    const auto res = send("GET", "/");
    EXPECT_EQ(res.get_header_value("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
              "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res.get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
}

TEST(HttpHelpers, DecodingAndEscaping) {
    // A trailing "%2" lacking a second hex digit is kept as text; passing false leaves "+" as a
    // plus.
    EXPECT_EQ(url_decode("a+b%20c%2"), "a b c%2");
    EXPECT_EQ(url_decode("a+b", false), "a+b");
    // Duplicate keys and keys without "=" are kept in order, so four pairs come back, and values
    // are percent-decoded to raw UTF-8 bytes.
    const auto q = parse_query("a=1&b=&c&a=%C3%A9");
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[3].second, "\xc3\xa9");
    // Cookie values lose surrounding double quotes, and a bare name without "=" does not stop
    // parsing.
    EXPECT_EQ(parse_cookies("a=1; b=\"two\"; c")["b"], "two");
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    // Strings of different lengths compare unequal.
    EXPECT_FALSE(constant_time_equals("abc", "ab"));
}
