// Message envelopes, per recipient scheme, with a short chat-sized message.
#include <benchmark/benchmark.h>

#include <string>

#include "client/crypto_messages.h"
#include "zentrix/signerfactory.h"

namespace {

const std::string kMessage = "Meet me at the usual place at noon. Bring the 12.5 QVL you owe me.";

struct Recipient {
    qv::MessageKey private_key;
    std::string public_key;
};

// Keys are made once; a 4096-bit RSA key, the size the wallet creates, takes a while.
const Recipient& recipient(const std::string& scheme) {
    static const Recipient rsa = [] {
        const qv::RsaKey key = qv::RsaKey::generate(4096);
        return Recipient{key, key.public_pem()};
    }();
    static const auto curve = [](zentrix::SignerType type, const std::string& hex) {
        const auto signer = zentrix::SignerFactory::from_seed(hex, type);
        return Recipient{signer->private_key, signer->public_key};
    };
    static const Recipient ecdsa = curve(zentrix::SignerType::ECDSA, std::string(64, '7'));
    static const Recipient ed25519 = curve(zentrix::SignerType::ED25519, std::string(64, '7'));
    return scheme == "RSA" ? rsa : scheme == "ECDSA" ? ecdsa : ed25519;
}

void BM_MessageEncrypt(benchmark::State& state, const std::string& scheme) {
    const Recipient& r = recipient(scheme);
    for (auto _ : state) benchmark::DoNotOptimize(qv::encrypt_message_with_pubkey(kMessage, r.public_key));
}

void BM_MessageDecrypt(benchmark::State& state, const std::string& scheme) {
    const Recipient& r = recipient(scheme);
    const std::string envelope = qv::encrypt_message_with_pubkey(kMessage, r.public_key);
    for (auto _ : state) benchmark::DoNotOptimize(qv::decrypt_message_with_key(envelope, r.private_key, scheme));
}

BENCHMARK_CAPTURE(BM_MessageEncrypt, RSA4096, std::string("RSA"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MessageDecrypt, RSA4096, std::string("RSA"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MessageEncrypt, ECDSA, std::string("ECDSA"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MessageDecrypt, ECDSA, std::string("ECDSA"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MessageEncrypt, ED25519, std::string("ED25519"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MessageDecrypt, ED25519, std::string("ED25519"))->Unit(benchmark::kMicrosecond);

}  // namespace
