// Wallet file costs with the production key-derivation limits:
//  - unlocking encrypted wallets of 10, 100 and 1000 addresses: one key derivation plus
//    one container opening per address;
//  - adding one ECDSA address to an encrypted wallet of 1000 (warm key cache);
//  - loading a plain wallet of 1000 addresses.
// Goals: unlock within one derivation + 100 us per address; adding one address < 50 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include <stdlib.h>

#include "client/container.h"
#include "client/crypto_keygen.h"
#include "client/multiwallet.h"
#include "common/files.h"
#include "common/json.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const fs::path& bench_dir() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/qv-bench-wallet-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
}

// A plain wallet file of n ECDSA addresses, written in one go.
fs::path plain_wallet(int n) {
    const fs::path path = bench_dir() / ("plain-" + std::to_string(n) + ".json");
    if (fs::exists(path)) return path;
    ordered_json doc;
    doc["salt"] = qv::new_wallet_salt();
    doc["spend"] = ordered_json{{"type", nullptr}, {"value", nullptr}};
    doc["version"] = "0.0.63";
    doc["coin"] = "qvl";
    doc["encrypted"] = false;
    doc["addresses"] = ordered_json::array();
    for (int i = 0; i < n; ++i) {
        ordered_json record = qv::keys_gen_ecdsa();
        record["label"] = "address " + std::to_string(i);
        record["timestamp"] = 1700000000 + i;
        doc["addresses"].push_back(record);
    }
    qv::write_file_atomic(path, qv::json_dumps(doc, {.indent = 4}));
    return path;
}

fs::path encrypted_wallet(int n) {
    const fs::path path = bench_dir() / ("encrypted-" + std::to_string(n) + ".json");
    if (!fs::exists(path)) {
        fs::copy_file(plain_wallet(n), path);
        qv::QuarvelMultiWallet(path).encrypt("bench password");
    }
    return path;
}

void BM_KeyDerivation(benchmark::State& state) {
    const qv::Bytes blob = qv::container::encrypt("bench password", qv::as_bytes("{}"), 1);
    for (auto _ : state) {
        qv::container::clear_key_cache();
        benchmark::DoNotOptimize(qv::container::decrypt("bench password", blob));
    }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Unlock(benchmark::State& state) {
    const fs::path path = encrypted_wallet(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        qv::container::clear_key_cache();
        qv::QuarvelMultiWallet wallet(path);
        state.ResumeTiming();
        wallet.unlock("bench password");
        benchmark::DoNotOptimize(wallet.addresses().size());
    }
    state.counters["addresses"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Unlock)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddAddressToEncrypted1000(benchmark::State& state) {
    const fs::path path = bench_dir() / "grow.json";
    fs::remove(path);
    fs::copy_file(encrypted_wallet(1000), path);
    qv::QuarvelMultiWallet wallet(path);
    wallet.unlock("bench password");  // warms the key cache, as an unlocked wallet has it
    for (auto _ : state) wallet.new_address("added", "", "", "ECDSA");
}
BENCHMARK(BM_AddAddressToEncrypted1000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LoadPlain1000(benchmark::State& state) {
    const fs::path path = plain_wallet(1000);
    for (auto _ : state) {
        qv::QuarvelMultiWallet wallet(path);
        benchmark::DoNotOptimize(wallet.addresses().size());
    }
}
BENCHMARK(BM_LoadPlain1000)->Unit(benchmark::kMillisecond);

}  // namespace
