// Cost of the signature library's layer over the libraries it wraps.
//
// Each benchmark runs the operation through zentrix and the same operation called
// directly on the underlying library (Botan, libsecp256k1, libsodium), one after the
// other in every iteration, so that load from other processes hits both alike.
// The Time column is the zentrix call; the counters give both per-call times in
// microseconds and the overhead of the zentrix call in percent.
#include <benchmark/benchmark.h>

#include <chrono>

#include <botan/auto_rng.h>
#include <botan/hash.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
#include <secp256k1.h>
#include <sodium.h>

#include "common/encoding.h"
#include "zentrix/signer_ecdsa.h"
#include "zentrix/signer_ed25519.h"
#include "zentrix/signer_rsa.h"

namespace {

using Clock = std::chrono::steady_clock;
using zentrix::Bytes;

// A signing buffer of typical transaction size.
const Bytes& buffer() {
    static const Bytes b = [] {
        Bytes data(256);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return data;
    }();
    return b;
}

// Runs raw() and wrapped() once per iteration and reports both.
template <typename Raw, typename Wrapped>
void paired(benchmark::State& state, Raw&& raw, Wrapped&& wrapped) {
    double raw_s = 0, wrapped_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        raw();
        const auto t1 = Clock::now();
        wrapped();
        const auto t2 = Clock::now();
        raw_s += std::chrono::duration<double>(t1 - t0).count();
        const double w = std::chrono::duration<double>(t2 - t1).count();
        wrapped_s += w;
        state.SetIterationTime(w);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_us"] = raw_s / n * 1e6;
    state.counters["zentrix_us"] = wrapped_s / n * 1e6;
    state.counters["overhead_pct"] = (wrapped_s / raw_s - 1.0) * 100.0;
}

// ---- ECDSA over secp256k1 ----

struct EcdsaFixture {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::unique_ptr<Botan::HashFunction> sha256 = Botan::HashFunction::create_or_throw("SHA-256");
    zentrix::SignerECDSA signer;
    Bytes secret, public_key, signature;

    EcdsaFixture() {
        const std::string key = "18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725";
        signer.from_private_key(key);
        secret = qv::hex_decode(key);
        public_key = qv::hex_decode(signer.public_key);
        signature = signer.sign_buffer_raw(buffer());
        Bytes blind(32, 0x5a);
        if (!secp256k1_context_randomize(ctx, blind.data())) std::abort();
    }

    Bytes raw_sign() {
        const auto digest = sha256->process(buffer().data(), buffer().size());
        secp256k1_ecdsa_signature sig;
        secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr);
        Bytes der(72);
        std::size_t len = der.size();
        secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &len, &sig);
        der.resize(len);
        return der;
    }

    bool raw_verify() {
        secp256k1_ecdsa_signature sig;
        secp256k1_pubkey key;
        const auto digest = sha256->process(buffer().data(), buffer().size());
        return secp256k1_ecdsa_signature_parse_der(ctx, &sig, signature.data(), signature.size()) &&
               secp256k1_ec_pubkey_parse(ctx, &key, public_key.data(), public_key.size()) &&
               secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &key);
    }
};

EcdsaFixture& ecdsa() {
    static EcdsaFixture f;
    return f;
}

void ECDSA_Sign(benchmark::State& state) {
    auto& f = ecdsa();
    paired(
        state, [&] { benchmark::DoNotOptimize(f.raw_sign()); },
        [&] { benchmark::DoNotOptimize(f.signer.sign_buffer_raw(buffer())); });
}

// The zentrix verification also rebuilds and compares the address.
void ECDSA_Verify(benchmark::State& state) {
    auto& f = ecdsa();
    const auto& scheme = zentrix::SignerECDSA::scheme_instance();
    paired(
        state, [&] { benchmark::DoNotOptimize(f.raw_verify()); },
        [&] { scheme.verify_qvl_signature_raw(f.signature, f.public_key, buffer(), f.signer.address); });
}

// ---- Ed25519 ----

struct Ed25519Fixture {
    zentrix::SignerED25519 signer;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Bytes signature;

    Ed25519Fixture() {
        const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
        signer.from_private_key(seed);
        crypto_sign_seed_keypair(pk, sk, qv::hex_decode(seed).data());
        signature = signer.sign_buffer_raw(buffer());
    }
};

Ed25519Fixture& ed25519() {
    static Ed25519Fixture f;
    return f;
}

void Ed25519_Sign(benchmark::State& state) {
    auto& f = ed25519();
    paired(
        state,
        [&] {
            unsigned char sig[crypto_sign_BYTES];
            crypto_sign_detached(sig, nullptr, buffer().data(), buffer().size(), f.sk);
            benchmark::DoNotOptimize(sig);
        },
        [&] { benchmark::DoNotOptimize(f.signer.sign_buffer_raw(buffer())); });
}

void Ed25519_Verify(benchmark::State& state) {
    auto& f = ed25519();
    const auto& scheme = zentrix::SignerED25519::scheme_instance();
    const Bytes public_key(f.pk, f.pk + sizeof f.pk);
    paired(
        state,
        [&] {
            benchmark::DoNotOptimize(
                crypto_sign_verify_detached(f.signature.data(), buffer().data(), buffer().size(), f.pk));
        },
        [&] { scheme.verify_qvl_signature_raw(f.signature, public_key, buffer(), f.signer.address); });
}

// ---- RSA 4096 ----

struct RsaFixture {
    Botan::AutoSeeded_RNG keygen_rng;
    Botan::RSA_PrivateKey key{keygen_rng, 4096};
    zentrix::SignerRSA signer;
    Bytes signature, public_key_der;

    RsaFixture() {
        signer.from_private_key(Botan::PKCS8::PEM_encode(key));
        signature = signer.sign_buffer_raw(buffer());
        public_key_der = key.subject_public_key();
    }
};

RsaFixture& rsa() {
    static RsaFixture f;
    return f;
}

void RSA4096_Sign(benchmark::State& state) {
    auto& f = rsa();
    paired(
        state,
        [&] {
            Botan::System_RNG rng;
            Botan::PK_Signer signer(f.key, rng, "EMSA3(SHA-1)");
            benchmark::DoNotOptimize(signer.sign_message(buffer().data(), buffer().size(), rng));
        },
        [&] { benchmark::DoNotOptimize(f.signer.sign_buffer_raw(buffer())); });
}

void RSA4096_Verify(benchmark::State& state) {
    auto& f = rsa();
    const auto& scheme = zentrix::SignerRSA::scheme_instance();
    paired(
        state,
        [&] {
            // the key arrives as bytes, as it does for the zentrix call
            std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(f.public_key_der));
            Botan::PK_Verifier verifier(*key, "EMSA3(SHA-1)");
            benchmark::DoNotOptimize(
                verifier.verify_message(buffer().data(), buffer().size(), f.signature.data(), f.signature.size()));
        },
        [&] { scheme.verify_qvl_signature_raw(f.signature, f.public_key_der, buffer(), f.signer.address); });
}

}  // namespace

BENCHMARK(ECDSA_Sign)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ECDSA_Verify)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519_Sign)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519_Verify)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RSA4096_Sign)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RSA4096_Verify)->UseManualTime()->Unit(benchmark::kMicrosecond);
