// The password container with the production key-derivation limits.
#include <benchmark/benchmark.h>

#include <string>

#include "client/container.h"

namespace {

// About the size of an RSA-4096 address record's JSON text, the largest kind.
const qv::Bytes kRecord(3400, 'r');
const std::string kPassword = "correct horse battery staple";

// Unlocking a wallet: every address record after the first reuses the cached key.
void BM_ContainerDecryptWarmCache(benchmark::State& state) {
    const qv::Bytes blob = qv::container::encrypt(kPassword, kRecord, 1);
    for (auto _ : state) benchmark::DoNotOptimize(qv::container::decrypt(kPassword, blob));
    qv::container::clear_key_cache();
}
BENCHMARK(BM_ContainerDecryptWarmCache)->Unit(benchmark::kMicrosecond);

// Adding an address to an unlocked wallet.
void BM_ContainerEncryptWarmCache(benchmark::State& state) {
    qv::container::encrypt(kPassword, kRecord, 1);
    for (auto _ : state) benchmark::DoNotOptimize(qv::container::encrypt(kPassword, kRecord, 1));
    qv::container::clear_key_cache();
}
BENCHMARK(BM_ContainerEncryptWarmCache)->Unit(benchmark::kMicrosecond);

// The first record of an unlock: one Argon2id derivation.
void BM_ContainerDecryptColdKey(benchmark::State& state) {
    const qv::Bytes blob = qv::container::encrypt(kPassword, kRecord, 1);
    for (auto _ : state) {
        qv::container::clear_key_cache();
        benchmark::DoNotOptimize(qv::container::decrypt(kPassword, blob));
    }
    qv::container::clear_key_cache();
}
BENCHMARK(BM_ContainerDecryptColdKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
