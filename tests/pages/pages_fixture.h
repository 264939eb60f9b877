#pragma once
// The wallet application in-process against a quarvel-devnode: a private temporary
// folder with a wallet of two funded addresses (ECDSA and ED25519, published test keys),
// and requests sent through the application's own request path with the session, the
// XSRF cookie and the "address" cookie a browser would send.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "app/application.h"
#include "client/container.h"
#include "client/multiwallet.h"
#include "devnode.h"
#include "web/http.h"
#include "zentrix/signerfactory.h"

namespace qv::test {

inline const std::string kEcdsaKey = "0000000000000000000000000000000000000000000000000000000000000001";
inline const std::string kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// A recipient that refuses transactions without a message (the installation's default list).
inline const std::string kMessageRecipient = "00000000000000000000000000000000000000000000000000000001";
inline const std::string kXsrf = std::string(64, 'a');

inline std::string address_of(const std::string& key, zentrix::SignerType type) {
    return zentrix::SignerFactory::from_private_key(key, type)->address;
}
inline const std::string& ecdsa_address() {
    static const std::string address = address_of(kEcdsaKey, zentrix::SignerType::ECDSA);
    return address;
}
inline const std::string& ed25519_address() {
    static const std::string address = address_of(kEd25519Seed, zentrix::SignerType::ED25519);
    return address;
}

struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool sets_cookie(const std::string& name) const {
        const auto [first, last] = headers.equal_range("Set-Cookie");
        for (auto it = first; it != last; ++it)
            if (it->second.starts_with(name + "=")) return true;
        return false;
    }
};

using Form = std::vector<std::pair<std::string, std::string>>;

class PagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // no blocks during the tests: what a request sent stays in the mempool to be counted
        node = new DevNode({"--fund", ecdsa_address() + "=100000", "--fund", ed25519_address() + "=100000",
                            "--block-interval", "3600"});
    }
    static void TearDownTestSuite() {
        delete node;
        node = nullptr;
    }

    void SetUp() override {
        char tmpl[] = "/tmp/qv-pages-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // small key-derivation limits keep master passwords quick under sanitizers
        container::testing::override_limits(container::testing::KdfLimits{1, 8});
        QuarvelMultiWallet wallet(dir / "wallet.json");
        wallet.import_ecdsa_pk(kEcdsaKey, "main");
        wallet.import_ed25519_pk(kEd25519Seed, "second");
    }

    void TearDown() override {
        app.reset();
        container::testing::override_limits(std::nullopt);
        container::clear_key_cache();
        std::filesystem::remove_all(dir);
    }

    // The application, with the suite's node as its wallet server unless the options name one.
    void start(app::Options options = {}) {
        if (options.server.empty()) options.server = node->ipport();
        options.debug = true;  // error pages carry the failure's text
        app = std::make_unique<app::Application>(options, QV_SOURCE_DIR, dir);
    }

    QuarvelMultiWallet& wallet() { return app->quarvel_client().multiwallet(); }

    // Transactions of an address waiting in the node's mempool.
    std::size_t mempool_size(const std::string& address) {
        return app->quarvel_client().command("mpgetfor", nlohmann::ordered_json::array({address})).size();
    }

    Reply request(const std::string& method, const std::string& target, const Form& form = {}) {
        httplib::Request req;
        req.method = method;
        req.target = target;
        req.path = web::url_decode(target.substr(0, target.find('?')), false);
        req.headers.emplace("Host", "127.0.0.1:" + std::to_string(app->options().port));
        std::string cookie = app->session_cookie_name() + "=" + app->session_value() + "; _xsrf=" + kXsrf;
        if (!address_cookie.empty()) cookie += "; address=" + address_cookie;
        req.headers.emplace("Cookie", cookie);
        if (method == "POST") {
            req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
            for (const auto& [name, value] : form)
                req.body += (req.body.empty() ? "" : "&") + web::url_encode(name) + "=" + web::url_encode(value);
        }
        httplib::Response res;
        app->handle(req, res);
        return Reply{res.status, res.body, res.headers};
    }
    Reply get(const std::string& target) { return request("GET", target); }
    // A form post with the XSRF token, as the pages' forms send it.
    Reply post(const std::string& target, Form form = {}) {
        form.emplace_back("_xsrf", kXsrf);
        return request("POST", target, form);
    }

    static DevNode* node;
    std::filesystem::path dir;
    std::unique_ptr<app::Application> app;
    std::string address_cookie = ecdsa_address();
};

inline DevNode* PagesTest::node = nullptr;

}  // namespace qv::test
