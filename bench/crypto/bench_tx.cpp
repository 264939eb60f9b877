// The signing buffer of a transaction and the signature of each transaction scheme.
#include <benchmark/benchmark.h>

#include <string>

#include "client/crypto_tx.h"

namespace {

qv::Transaction plain_transfer() {
    return {1700000000.125, "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed",
            "QVL1HioFQzWAMRxxYLuFJrEva95nWzTy5pbM5", 12.5, "", ""};
}

// An ordinary transfer: short fields, nothing to escape.
void BM_TxBufferPlain(benchmark::State& state) {
    const qv::Transaction tx = plain_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(qv::stringify_transaction(tx));
}
BENCHMARK(BM_TxBufferPlain);

// A data field of the given size mixing ASCII, escapes, accented letters, a non-printable
// space and an emoji, so that every branch of the quoting and the Unicode table are used.
void BM_TxBufferOpenfield(benchmark::State& state) {
    const std::string pattern = "data 'x' \"y\"\n\\ h\u00e9llo \u65e5\u672c \u00a0 \U0001f600 ";
    qv::Transaction tx = plain_transfer();
    while (tx.openfield.size() < static_cast<std::size_t>(state.range(0))) tx.openfield += pattern;
    for (auto _ : state) benchmark::DoNotOptimize(qv::stringify_transaction(tx));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tx.openfield.size()));
}
BENCHMARK(BM_TxBufferOpenfield)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// One signed transaction per iteration, buffer included; the RSA figure includes the
// verification that the signer makes of each fresh signature.
void BM_SignTxRsa4096(benchmark::State& state) {
    static const qv::RsaKey key = qv::RsaKey::generate(4096);
    const qv::Transaction tx = plain_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(qv::sign_with_key(tx, key));
}
BENCHMARK(BM_SignTxRsa4096)->Unit(benchmark::kMillisecond);

const std::string kCurveKey = "e9e86322ea213cca5cef972996b957df8d445276e2717d474e88fced3ada3cca";

void BM_SignTxEcdsa(benchmark::State& state) {
    const qv::Transaction tx = plain_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(qv::sign_with_ecdsa_key(tx, kCurveKey));
}
BENCHMARK(BM_SignTxEcdsa)->Unit(benchmark::kMicrosecond);

void BM_SignTxEd25519(benchmark::State& state) {
    const qv::Transaction tx = plain_transfer();
    for (auto _ : state) benchmark::DoNotOptimize(qv::sign_with_ed25519_key(tx, kCurveKey));
}
BENCHMARK(BM_SignTxEd25519)->Unit(benchmark::kMicrosecond);

}  // namespace
