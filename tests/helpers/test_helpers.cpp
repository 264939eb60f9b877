#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.h"
#include "local_server.h"
#include "modules/helpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

ordered_json wait(std::future<ordered_json> answer) {
    return answer.get();
}

// A base directory of its own (tests of this binary may run in parallel processes), a
// test server, and the clock of the services.
class HelpersTest : public ::testing::Test {
protected:
    HelpersTest() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base_dir = fs::temp_directory_path() /
                   ("qv_helpers_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(base_dir);
        fs::create_directories(base_dir);
    }
    ~HelpersTest() override { fs::remove_all(base_dir); }

    void write_local_news(const std::string& content) const { std::ofstream(base_dir / "news.json") << content; }

    HelperServices services(std::string news_url = "", std::string fallback_list_url = "",
                            std::string primary_list_url = "") {
        HelperSettings settings;
        settings.base_dir = base_dir;
        settings.news_url = std::move(news_url);
        settings.fallback_list_url = std::move(fallback_list_url);
        settings.discovery.primary_list_url = std::move(primary_list_url);
        return HelperServices(std::move(settings), [this] { return now; });
    }

    fs::path base_dir;
    test::LocalServer server;
    std::chrono::steady_clock::time_point now{};
};

TEST(NewsDocument, Normalised) {
    struct Case {
        const char* document;
        Strings news;
    };
    const Case cases[] = {
        {R"(["a", "", "b"])", {"a", "b"}},
        {R"({"items": ["a", "", "b"], "other": 1})", {"a", "b"}},
        {R"([0, false, null, [], {}, "", 0.0, "0", 1, 2.5, {"t": "x"}, [1]])",
         {"0", "1", "2.5", R"({"t": "x"})", "[1]"}},
        {R"({"items": "a"})", {}},
        {R"({"news": ["a"]})", {}},
        {R"("a")", {}},
        {"7", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalise_news(ordered_json::parse(c.document)), c.news) << c.document;
    }
}

TEST_F(HelpersTest, RemoteNewsReplaceLocalNews) {
    write_local_news(R"(["local"])");
    server.set("/news.json", 200, R"({"items": ["a", "", "b"]})");
    EXPECT_EQ(services(server.url("/news.json")).get_news(), (Strings{"a", "b"}));
}

TEST_F(HelpersTest, LocalNewsWhenTheRemoteHasNone) {
    write_local_news(R"({"items": ["local"]})");
    server.set("/empty.json", 200, "[]");
    const std::string cases[] = {server.url("/empty.json"), server.url("/missing.json"), ""};
    for (const std::string& url : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(services(url).get_news(), Strings{"local"}) << url;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << url;
    }
}

TEST_F(HelpersTest, FailedNewsFetchIsPrintedAndFallsBack) {
    write_local_news(R"(["local"])");
    server.set("/broken.json", 200, "{not json");
    const std::string cases[] = {server.url("/broken.json"),
                                 "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/news.json"};
    for (const std::string& url : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(services(url).get_news(), Strings{"local"}) << url;
        EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("News fetch fallback: ", 0), 0u) << url;
    }
    fs::remove(base_dir / "news.json");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(services(server.url("/broken.json")).get_news(), Strings{});
    ::testing::internal::GetCapturedStdout();
}

TEST_F(HelpersTest, NewsAreCachedForTenMinutes) {
    write_local_news(R"(["local"])");
    server.set("/news.json", 200, R"(["remote"])");
    HelperServices helpers = services(server.url("/news.json"));
    EXPECT_EQ(helpers.get_news(), Strings{"remote"});

    server.set("/news.json", 200, R"(["changed"])");
    fs::remove(base_dir / "news.json");
    now += std::chrono::seconds(599);
    EXPECT_EQ(helpers.get_news(), Strings{"remote"});
    EXPECT_EQ(server.hits("/news.json"), 1);

    now += std::chrono::seconds(1);
    EXPECT_EQ(helpers.get_news(), Strings{"changed"});
    EXPECT_EQ(server.hits("/news.json"), 2);
}

TEST_F(HelpersTest, ApiGetAnswersAndCaches) {
    server.set("/data.json", 200, R"({"b": 1, "a": [true]})");
    server.set("/gone.json", 404, R"({"error": "gone"})");
    HelperServices helpers = services();

    const ordered_json parsed = helpers.get_api_10(server.url("/data.json"));
    EXPECT_EQ(parsed.dump(), R"({"b":1,"a":[true]})");
    EXPECT_EQ(helpers.get_api_10(server.url("/data.json"), false), R"({"b": 1, "a": [true]})");
    EXPECT_EQ(helpers.get_api_10(server.url("/data.json")), parsed);
    EXPECT_EQ(server.hits("/data.json"), 2);  // once for each form

    // any status but 200 gives the empty text, kept like any answer
    EXPECT_EQ(helpers.get_api_10(server.url("/gone.json")), "");
    server.set("/gone.json", 200, "[1]");
    EXPECT_EQ(helpers.get_api_10(server.url("/gone.json")), "");
    now += std::chrono::seconds(600);
    EXPECT_EQ(helpers.get_api_10(server.url("/gone.json")), ordered_json::array({1}));
    EXPECT_EQ(server.hits("/gone.json"), 2);
}

TEST_F(HelpersTest, ApiGetFailuresAreRaisedNotCached) {
    server.set("/broken.json", 200, "{not json");
    HelperServices helpers = services();
    EXPECT_THROW(helpers.get_api_10(server.url("/broken.json")), std::exception);
    EXPECT_THROW(helpers.get_api_10(server.url("/broken.json")), std::exception);
    EXPECT_EQ(server.hits("/broken.json"), 2);

    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    EXPECT_THROW(helpers.get_api_10(closed), RuntimeError);
    EXPECT_THROW(helpers.get_api_10("ftp://127.0.0.1/x"), ValueError);
}

TEST_F(HelpersTest, FallbackServerList) {
    server.set(std::string(kBackupListPath), 200, R"([
        {"active": true, "version": "0.1.4", "ip": "192.0.2.1", "port": 1, "clients": 0, "total_slots": 0},
        {"active": true, "version": "0.1.10", "ip": "192.0.2.2", "port": 2, "clients": 1, "total_slots": 6,
         "height": 100},
        {"active": true, "version": "0.1.5", "ip": "192.0.2.3", "port": "3"},
        {"active": true, "version": "1", "ip": "192.0.2.4", "port": 4, "clients": 3, "total_slots": 14,
         "height": 7},
        {"active": false, "version": "1.0", "ip": "192.0.2.5", "port": 5},
        {"version": "9", "ip": "192.0.2.6", "port": 6},
        {"active": true, "ip": "192.0.2.7", "port": 7}
    ])");
    const ordered_json expected = ordered_json::parse(R"([
        {"ip": "192.0.2.2", "port": 2, "load": "25", "height": 100},
        {"ip": "192.0.2.4", "port": 4, "load": "25", "height": 7},
        {"ip": "192.0.2.3", "port": "3", "load": "50", "height": "N/A"}
    ])");
    EXPECT_EQ(services("", server.origin()).get_active_fallback_wallet_servers(), expected);
}

TEST_F(HelpersTest, FallbackServerListFailuresGiveAnEmptyList) {
    struct Case {
        int status;
        const char* body;
        bool printed;
    };
    const Case cases[] = {
        {404, "[]", false},
        {200, R"({"servers": []})", true},
        {200, "not json", true},
        {200, R"([{"active": true, "version": "0.2", "ip": "192.0.2.1", "port": 1, "clients": "many"}])", true},
        {200, R"([{"active": true, "version": "0.2", "port": 1}])", true},
    };
    for (const Case& c : cases) {
        server.set(std::string(kBackupListPath), c.status, c.body);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(services("", server.origin()).get_active_fallback_wallet_servers(), ordered_json::array())
            << c.body;
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("Active fallback wallet server fetch failed: ", 0) == 0, c.printed)
            << c.body << ": " << printed;
    }
    // an endpoint that is not configured is not asked
    EXPECT_EQ(services().get_active_fallback_wallet_servers(), ordered_json::array());
}

TEST_F(HelpersTest, ActiveWalletServersFromDiscovery) {
    const std::string path(kPrimaryListPath);
    server.set(path, 200, R"([
        {"active": true, "clients": 1, "total_slots": 6, "ip": "192.0.2.1", "port": 5658, "height": 10},
        {"active": true, "clients": 0, "total_slots": 0, "ip": "192.0.2.2", "port": 5658, "height": 11},
        {"active": true, "clients": 0, "total_slots": 6, "ip": "192.0.2.3", "port": 5658, "height": 12}
    ])");
    HelperServices helpers = services("", "", server.origin());
    const ordered_json servers = helpers.get_active_wallet_servers();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0], ordered_json::parse(R"({"ip": "192.0.2.3", "port": 5658, "load": "12", "height": 12})"));
    EXPECT_EQ(servers[2]["ip"], "192.0.2.2");

    server.set(path, 200, R"([{"active": true, "ip": "192.0.2.1"}])");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(helpers.get_active_wallet_servers(), ordered_json::array());
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Active wallet server fetch failed: ", 0), 0u);
}

TEST_F(HelpersTest, AsyncGet) {
    server.set("/data.json", 200, R"({"n": 1})");
    server.set("/missing.json", 404, "[404]");
    server.set("/broken.json", 200, "{not json");

    EXPECT_EQ(wait(async_get(server.url("/data.json"))), R"({"n": 1})");
    EXPECT_EQ(wait(async_get(server.url("/data.json"), true)), ordered_json({{"n", 1}}));
    // the status is not examined
    EXPECT_EQ(wait(async_get(server.url("/missing.json"), true)), ordered_json::array({404}));

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(wait(async_get(server.url("/broken.json"), true)).is_null());
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error ", 0), 0u);

    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    for (const std::string& url : {closed, std::string("ftp://127.0.0.1/x")}) {
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(wait(async_get(url)).is_null()) << url;
        EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Async get " + url + ": ", 0), 0u) << url;
    }
}

TEST_F(HelpersTest, HttpFallbackWhenHttpsGetsNoAnswer) {
    // the server speaks plain HTTP only, so the HTTPS attempt fails
    server.set("/data.json", 200, R"([1, 2])");
    const std::string https_url = "https://127.0.0.1:" + std::to_string(server.port()) + "/data.json";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(wait(async_get_with_http_fallback(https_url)), ordered_json::array({1, 2}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.hits("/data.json"), 1);

    const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(wait(async_get_with_http_fallback(closed)).is_null());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Async get " + closed + ": "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Async get http://127.0.0.1:"), std::string::npos) << printed;
}

// OpenSSL reads the trust store named by SSL_CERT_FILE whenever a client loads the
// default store; this points it at one file for the life of the object.
class TrustedCertificate {
public:
    explicit TrustedCertificate(const std::string& file) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustedCertificate() {
        if (saved_)
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> saved_;
};

// A self-signed test certificate for the IP address 127.0.0.1 (its key is for tests only).
TEST(HttpsCertificates, AreAlwaysVerified) {
    const std::string data = std::string(QV_SOURCE_DIR) + "/tests/helpers/data/";
    test::LocalServer tls(data + "localhost-cert.pem", data + "localhost-key.pem");
    tls.set("/data.json", 200, R"({"secure": true})");

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(wait(async_get(tls.url("/data.json"), true)).is_null());  // not trusted
    {
        const TrustedCertificate trust(data + "localhost-cert.pem");
        EXPECT_EQ(wait(async_get(tls.url("/data.json"), true)), ordered_json({{"secure", true}}));
        // trusted, but issued for another name
        EXPECT_TRUE(wait(async_get(tls.origin("localhost") + "/data.json", true)).is_null());
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tls.hits("/data.json"), 1);
}

TEST(ChartColours, FixedListOfTen) {
    const std::vector<std::string_view> expected = {
        "rgba(211, 84, 0,1.0)", "rgba(39, 174, 96,1.0)",  "rgba(41, 128, 185,1.0)",  "rgba(142, 68, 173,1.0)",
        "rgba(44, 62, 80,1.0)", "rgba(44, 62, 80,1.0)",   "rgba(243, 156, 18,1.0)",  "rgba(192, 57, 43,1.0)",
        "rgba(189, 195, 199,1.0)", "rgba(127, 140, 141,1.0)"};
    EXPECT_EQ(std::vector<std::string_view>(graph_colors_rgba().begin(), graph_colors_rgba().end()), expected);
}

}  // namespace
}  // namespace qv
