// One send through the wallet's pages, end to end: the confirmation form's POST to
// /transactions/confirm, through the page start (state refresh, cached balance and
// status), the PIN check, signing, "mpinsert" to a local quarvel-devnode and the result
// page with the transaction id; per signature scheme, beside the signing alone.
//
// The wallet application runs in-process; requests go through its own request path
// (host, session and XSRF checks included) without sockets, the node over loopback TCP.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include "app/application.h"
#include "client/crypto_tx.h"
#include "client/multiwallet.h"
#include "common/files.h"
#include "devnode.h"
#include "web/http.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

const std::string kEcdsaKey = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kXsrf(64, 'b');

// A wallet with one address of each scheme (the RSA key comes from the test data: no
// key generation here), a node whose genesis funds them, and the application.
class SendBench {
public:
    SendBench() {
        char tmpl[] = "/tmp/qv-bench-pages-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        const fs::path wallet_file = dir_ / "wallet.json";
        {
            QuarvelMultiWallet wallet(wallet_file);
            wallet.import_ecdsa_pk(kEcdsaKey, "ecdsa");
            wallet.import_ed25519_pk(kEd25519Seed, "ed25519");
            // the test data's 4096-bit key as the bare PKCS#1 key file that the wallet imports
            const fs::path rsa_file = dir_ / "rsa.der";
            const fs::path pem = fs::path(QV_SOURCE_DIR) / "tests/data/zentrix/rsa4096.pem";
            write_file_atomic(rsa_file, RsaKey::from_pem(read_file(pem)).private_pem());
            wallet.import_der(rsa_file, "rsa");
            for (const auto& record : wallet.addresses())
                addresses_[record.contains("type") ? record["type"].get<std::string>() : "RSA"] =
                    record["address"].get<std::string>();
        }
        node_ = std::make_unique<test::DevNode>(std::vector<std::string>{
            "--fund-wallet", wallet_file.string(), "--fund-amount", "1000000", "--block-interval", "1"});
        app::Options options;
        options.server = node_->ipport();
        app_ = std::make_unique<app::Application>(options, QV_SOURCE_DIR, dir_);
    }
    ~SendBench() {
        app_.reset();
        node_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::string& address(const std::string& scheme) const { return addresses_.at(scheme); }
    QuarvelMultiWallet& wallet() { return app_->quarvel_client().multiwallet(); }

    // The confirmation form's POST, as the browser sends it with the "address" cookie.
    std::string confirm(const std::string& from, const std::string& to, const std::string& amount) {
        httplib::Request req;
        req.method = "POST";
        req.target = req.path = "/transactions/confirm";
        req.headers.emplace("Host", "127.0.0.1:" + std::to_string(app_->options().port));
        req.headers.emplace("Cookie", app_->session_cookie_name() + "=" + app_->session_value() +
                                          "; _xsrf=" + kXsrf + "; address=" + from);
        req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
        req.body = "_xsrf=" + kXsrf + "&recipient=" + web::url_encode(to) + "&amount=" + amount +
                   "&operation=&data=&token=";
        httplib::Response res;
        app_->handle(req, res);
        return res.body;
    }

private:
    fs::path dir_;
    std::map<std::string, std::string> addresses_;
    std::unique_ptr<test::DevNode> node_;
    std::unique_ptr<app::Application> app_;
};

SendBench& bench() {
    static SendBench instance;
    return instance;
}

// Every amount differs, so that no two transactions sign the same buffer (the node
// refuses a signature it knows).
std::string next_amount() {
    static long counter = 0;
    char text[32];
    std::snprintf(text, sizeof text, "0.%08ld", ++counter % 100000000);
    return text;
}

void BM_SendThroughPages(benchmark::State& state, const std::string& scheme) {
    SendBench& b = bench();
    const std::string& from = b.address(scheme);
    const std::string& to = b.address(scheme == "ECDSA" ? "ED25519" : "ECDSA");
    for (auto _ : state) {
        const std::string page = b.confirm(from, to, next_amount());
        if (page.find("Txid is ") == std::string::npos) {
            state.SkipWithError("the send did not succeed");
            break;
        }
    }
}

void BM_SignOnly(benchmark::State& state, const std::string& scheme) {
    SendBench& b = bench();
    QuarvelMultiWallet& wallet = b.wallet();
    const std::string& from = b.address(scheme);
    wallet.set_address(from);
    const std::string& to = b.address(scheme == "ECDSA" ? "ED25519" : "ECDSA");
    double timestamp = 1700000000.0;
    for (auto _ : state) {
        timestamp += 0.01;
        benchmark::DoNotOptimize(wallet.sign_encoded(timestamp, from, to, 0.5, "", ""));
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_SendThroughPages, ECDSA, std::string("ECDSA"))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SendThroughPages, ED25519, std::string("ED25519"))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SendThroughPages, RSA, std::string("RSA"))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignOnly, ECDSA, std::string("ECDSA"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignOnly, ED25519, std::string("ED25519"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignOnly, RSA, std::string("RSA"))->Unit(benchmark::kMillisecond);
