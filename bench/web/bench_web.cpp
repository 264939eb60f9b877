// The wallet's pages over loopback keep-alive against a quarvel-devnode, caches warm:
// GET / and GET /json/quarvel.balance beside a static file of the home page's size served
// by the same server (the floor: what the HTTP layer costs without a page behind it).
//
// Counters: requests per second (items_per_second), p50_us and p99_us per request.
// Goals: p99 under 5 ms; page throughput at least half of the static floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <stdlib.h>

#include "app/application.h"
#include "client/multiwallet.h"
#include "devnode.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 2000;

struct Setup {
    fs::path dir;
    std::string address;
    std::unique_ptr<qv::test::DevNode> node;
    std::unique_ptr<qv::app::Application> app;
    std::thread server;
    httplib::Headers headers;

    Setup() {
        char tmpl[] = "/tmp/qv-bench-web-XXXXXX";
        dir = ::mkdtemp(tmpl);
        {
            qv::QuarvelMultiWallet wallet(dir / "wallet.json");
            wallet.import_ecdsa_pk("0000000000000000000000000000000000000000000000000000000000000001", "bench");
            address = wallet.addresses()[0]["address"];
        }
        node = std::make_unique<qv::test::DevNode>(std::vector<std::string>{"--fund", address + "=100"});
        qv::app::Options options;
        options.port = 0;
        options.server = node->ipport();
        options.crystals = false;
        app = std::make_unique<qv::app::Application>(options, fs::path(QV_BIN_DIR), dir);
        app->add_static_route("/floor/(.*)", dir / "floor", true);
        if (!app->bind()) throw std::runtime_error("cannot bind");
        server = std::thread([this] { app->run(); });
        while (!app->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        headers = {{"Cookie", app->session_cookie_name() + "=" + app->session_value() + "; address=" + address}};

        // the floor: a file as large as the home page
        httplib::Client client("127.0.0.1", app->bound_port());
        const auto home = client.Get("/", headers);
        // a browser keeps the XSRF cookie the first page set, and sends it from then on
        if (home) {
            for (auto [it, end] = home->headers.equal_range("Set-Cookie"); it != end; ++it) {
                if (it->second.starts_with("_xsrf="))
                    headers.find("Cookie")->second += "; " + it->second.substr(0, it->second.find(';'));
            }
        }
        fs::create_directories(dir / "floor");
        std::ofstream(dir / "floor" / "page.html") << std::string(home ? home->body.size() : 10000, 'x');
    }
    ~Setup() {
        app->stop();
        server.join();
        app.reset();
        node.reset();
        fs::remove_all(dir);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void run_requests(benchmark::State& state, const std::string& path) {
    Setup& s = setup();
    httplib::Client client("127.0.0.1", s.app->bound_port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as a browser does
    for (int i = 0; i < 50; ++i) client.Get(path, s.headers);  // warm the caches and the connection
    std::vector<double> times;
    times.reserve(kRequests);
    for (auto _ : state) {
        times.clear();
        for (int i = 0; i < kRequests; ++i) {
            const auto start = Clock::now();
            const auto res = client.Get(path, s.headers);
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (!res || res->status != 200) {
                state.SkipWithError(("request failed: " + path).c_str());
                return;
            }
        }
    }
    std::sort(times.begin(), times.end());
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRequests);
}

void BM_HomePage(benchmark::State& state) { run_requests(state, "/"); }
void BM_JsonBalance(benchmark::State& state) { run_requests(state, "/json/quarvel.balance"); }
void BM_StaticFloor(benchmark::State& state) { run_requests(state, "/floor/page.html"); }

BENCHMARK(BM_StaticFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HomePage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonBalance)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
