// ECDSA, BTC and CRW: the three schemes over secp256k1 keys.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "helpers.h"
#include "zentrix/signer_btc.h"
#include "zentrix/signer_crw.h"
#include "zentrix/signer_ecdsa.h"
#include "zentrix/signerfactory.h"

using namespace zentrix;
using zentrix_test::expect_error;
using zentrix_test::reference_message;
using zentrix_test::StdoutCapture;
using zentrix_test::vectors;

namespace {

const std::string kGroupOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

std::string hex_upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::unique_ptr<SignerECDSA> ecdsa_signer(const std::string& key) {
    auto signer = std::make_unique<SignerECDSA>();
    signer->from_private_key(key);
    return signer;
}

}  // namespace

// Expected keys and addresses: python-ecdsa for the points, hashlib/pycryptodome for the hashes.
// Keys 1 and 18e14a7b... are also published with their Bitcoin addresses.
TEST(SignerECDSA, KnownKeysGiveReferenceKeysAndAddresses) {
    const SignerSubType subtypes[] = {SignerSubType::MAINNET_REGULAR, SignerSubType::MAINNET_MULTISIG,
                                      SignerSubType::TESTNET_REGULAR, SignerSubType::TESTNET_MULTISIG};
    for (const auto& v : vectors()["secp256k1"]) {
        const std::string key = v["private_key"];
        SCOPED_TRACE(key);
        for (std::size_t i = 0; i < 4; ++i) {
            SignerECDSA signer;
            signer.from_private_key(key, subtypes[i]);
            EXPECT_EQ(signer.private_key, key);
            EXPECT_EQ(signer.public_key, v["public_key"]);
            EXPECT_EQ(signer.address, v["ecdsa_addresses"][i]);
            EXPECT_EQ(signer.address.size(), 37u);
        }
        // NONE is missing from the table and falls back to the main network.
        EXPECT_EQ(SignerECDSA::scheme_instance().public_key_to_address(v["public_key"].get<std::string>(),
                                                                       SignerSubType::NONE),
                  v["ecdsa_addresses"][0]);
        // The hash covers the key as given: the uncompressed point is another address.
        EXPECT_NE(SignerECDSA::scheme_instance().public_key_to_address(
                      v["public_key_uncompressed"].get<std::string>()),
                  v["ecdsa_addresses"][0]);
        EXPECT_EQ(qv::hex_encode(ecdsa_signer(key)->identifier()).size(), 40u);
    }
    auto upper = ecdsa_signer(hex_upper(vectors()["secp256k1"][1]["private_key"]));
    EXPECT_EQ(upper->private_key, vectors()["secp256k1"][1]["private_key"]);
}

TEST(SignerBTC, BitcoinAddressesOfPublishedKeys) {
    for (const auto& v : vectors()["secp256k1"]) {
        const std::string key = v["private_key"];
        SCOPED_TRACE(key);
        SignerBTC main, test, multisig;
        main.from_private_key(key);
        test.from_private_key(key, SignerSubType::TESTNET_REGULAR);
        multisig.from_private_key(key, SignerSubType::MAINNET_MULTISIG);
        EXPECT_EQ(main.public_key, v["public_key"]);
        EXPECT_EQ(main.address, v["btc_mainnet"]);
        EXPECT_EQ(test.address, v["btc_testnet"]);
        EXPECT_EQ(multisig.address, v["btc_mainnet"]);
        EXPECT_EQ(main.type(), "ECDSA");
        EXPECT_TRUE(main.compressed());
    }
    // The published uncompressed address of the Bitcoin wiki's example key.
    EXPECT_EQ(SignerBTC::scheme_instance().public_key_to_address(
                  vectors()["secp256k1"][1]["public_key_uncompressed"].get<std::string>()),
              "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM");
}

TEST(SignerCRW, UncompressedKeysAndOwnSeedRule) {
    for (const auto& v : vectors()["secp256k1"]) {
        SignerCRW signer;
        signer.from_seed(v["private_key"]);
        EXPECT_EQ(signer.public_key, v["public_key_uncompressed"]);
        EXPECT_EQ(signer.address, v["crw"]);
        EXPECT_EQ(signer.address.size(), 36u);
        EXPECT_EQ(signer.address.substr(0, 3), "CRW");
        EXPECT_EQ(signer.type(), "ECDSA");
        EXPECT_FALSE(signer.compressed());
    }
    // The seed is the key itself: "1" is key 1 for CRW, and an expanded seed for BTC.
    SignerCRW one;
    one.from_seed("1");
    EXPECT_EQ(one.private_key, vectors()["secp256k1"][0]["private_key"]);
    SignerCRW odd;
    odd.from_seed("abc");
    EXPECT_EQ(odd.private_key, std::string(61, '0') + "abc");
    SignerBTC btc_one;
    btc_one.from_seed("1");
    EXPECT_EQ(btc_one.private_key, vectors()["seeds"]["1"]);
}

TEST(Secp256k1Keys, UnusableKeysAreReportedAndRefused) {
    struct Case {
        std::function<std::unique_ptr<Signer>()> make;
        std::string seed;
    };
    auto ecdsa = [] { return std::unique_ptr<Signer>(new SignerECDSA); };
    auto btc = [] { return std::unique_ptr<Signer>(new SignerBTC); };
    auto crw = [] { return std::unique_ptr<Signer>(new SignerCRW); };
    const Case cases[] = {
        {ecdsa, std::string(64, '0')}, {ecdsa, kGroupOrder}, {ecdsa, std::string(63, 'a') + "g"},
        {btc, std::string(64, '0')},   {btc, kGroupOrder},   {crw, std::string(64, '0')},
        {crw, kGroupOrder},            {crw, ""},            {crw, std::string(65, '1')},
        {crw, "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        auto signer = c.make();
        StdoutCapture out;
        EXPECT_THROW(signer->from_seed(c.seed), qv::ValueError);
        EXPECT_FALSE(out.text().empty());
        EXPECT_TRUE(signer->private_key.empty());
        EXPECT_TRUE(signer->address.empty());
    }
    SignerECDSA keyless;
    EXPECT_THROW(keyless.sign_buffer_raw(reference_message()), qv::RuntimeError);
}

TEST(SignerECDSA, SeedsAreCutOrExpanded) {
    const std::string key = vectors()["secp256k1"][2]["private_key"];
    auto cut = ecdsa_signer(key + key);
    EXPECT_EQ(cut->private_key, key);
    const std::string seed63(63, 'x');
    SignerECDSA a, b;
    a.from_seed(seed63);
    b.from_seed(seed63);
    EXPECT_EQ(a.private_key, vectors()["seeds"][seed63]);
    EXPECT_EQ(a.public_key, b.public_key);
    SignerECDSA r1, r2;
    r1.from_seed();
    r2.from_seed();
    EXPECT_NE(r1.private_key, r2.private_key);
}

// Reference signatures: python-ecdsa sign_deterministic (RFC 6979, SHA-256) with lower-S DER.
TEST(SignerECDSA, SignaturesMatchTheReferenceAndVerify) {
    const qv::Bytes message = reference_message();
    for (const auto& v : vectors()["secp256k1"]) {
        SCOPED_TRACE(v["private_key"].get<std::string>());
        auto signer = ecdsa_signer(v["private_key"]);
        const qv::Bytes sig = signer->sign_buffer_raw(message);
        EXPECT_EQ(qv::hex_encode(sig), v["signature_der"]);
        EXPECT_EQ(signer->sign_buffer_for_qvl(message), qv::base64_encode(sig));
        const std::string key_b64 = qv::base64_encode(qv::hex_decode(signer->public_key));
        EXPECT_NO_THROW(SignerFactory::verify_qvl_signature(signer->sign_buffer_for_qvl(message), key_b64, message,
                                                            signer->address));
        EXPECT_NO_THROW(SignerFactory::verify_qvl_signature_raw(sig, qv::hex_decode(signer->public_key), message,
                                                                signer->address));
        // The high-S twin is the same signature mathematically, but not in canonical form.
        expect_error(
            [&] {
                SignerFactory::verify_qvl_signature_raw(qv::hex_decode(v["signature_high_s"].get<std::string>()),
                                                        qv::hex_decode(signer->public_key), message, signer->address);
            },
            "Invalid signature from " + signer->address);
    }
}

TEST(SignerECDSA, VerificationRefusals) {
    const qv::Bytes message = reference_message();
    auto alice = ecdsa_signer(vectors()["secp256k1"][1]["private_key"]);
    auto bob = ecdsa_signer(vectors()["secp256k1"][2]["private_key"]);
    const qv::Bytes alice_key = qv::hex_decode(alice->public_key);
    const qv::Bytes bob_key = qv::hex_decode(bob->public_key);
    const qv::Bytes alice_sig = alice->sign_buffer_raw(message);
    const auto& scheme = SignerECDSA::scheme_instance();

    // Bob's signature presented as Alice's: the signature test comes first.
    expect_error([&] { scheme.verify_qvl_signature_raw(bob->sign_buffer_raw(message), alice_key, message, alice->address); },
                 "Invalid signature from " + alice->address);
    // Alice's valid signature spent from Bob's address.
    expect_error([&] { scheme.verify_qvl_signature_raw(alice_sig, alice_key, message, bob->address); },
                 "Attempt to spend from a wrong address");
    qv::Bytes other_message = message;
    other_message.push_back('!');
    expect_error([&] { scheme.verify_qvl_signature_raw(alice_sig, alice_key, other_message, alice->address); },
                 "Invalid signature from " + alice->address);
    qv::Bytes not_der = alice_sig;
    not_der[0] = 0x31;
    EXPECT_THROW(scheme.verify_qvl_signature_raw(not_der, alice_key, message, alice->address), qv::ValueError);
    EXPECT_THROW(scheme.verify_qvl_signature_raw({}, alice_key, message, alice->address), qv::ValueError);
    qv::Bytes off_curve = alice_key;
    off_curve[5] ^= 1;
    EXPECT_THROW(scheme.verify_qvl_signature_raw(alice_sig, off_curve, message, alice->address), qv::ValueError);
    EXPECT_THROW(scheme.verify_qvl_signature_raw(alice_sig, {}, message, alice->address), qv::ValueError);
    EXPECT_THROW(scheme.verify_qvl_signature("not base64!", qv::base64_encode(alice_key), message, alice->address),
                 qv::ValueError);
    expect_error([&] { scheme.verify_signature(alice_sig, alice_key, message, alice->address); },
                 "SignerECDSA.verify_signature not impl.");
    expect_error([&] { alice->from_full_info(alice->private_key); }, "SignerECDSA.from_full_info not impl.");
}

TEST(ForeignNetworks, NeitherSignsNorAcceptsSignatures) {
    const std::string key = vectors()["secp256k1"][0]["private_key"];
    SignerBTC btc;
    btc.from_private_key(key);
    SignerCRW crw;
    crw.from_private_key(key);
    const qv::Bytes message = reference_message();
    for (Signer* signer : {static_cast<Signer*>(&btc), static_cast<Signer*>(&crw)}) {
        const Scheme& scheme = signer->scheme();
        SCOPED_TRACE(scheme.name());
        expect_error([&] { signer->sign_buffer_raw(message); },
                     scheme.name() + " cannot sign: no signature form is defined");
        EXPECT_THROW(signer->sign_buffer_for_qvl(message), qv::ValueError);
        // The public key field is the Base64 of the key's hexadecimal text.
        const std::string key_field = qv::base64_encode(qv::as_bytes(signer->public_key));
        expect_error([&] { scheme.verify_qvl_signature("c2ln", key_field, message, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"); },
                     "Attempt to spend from a wrong address");
        expect_error([&] { scheme.verify_qvl_signature("c2ln", key_field, message, signer->address); },
                     scheme.name() + " signatures cannot be verified: no signature form is defined");
        expect_error([&] { scheme.verify_signature(message, message, message); },
                     scheme.name() + ".verify_signature not impl.");
        StdoutCapture out;
        expect_error([&] { scheme.verify_qvl_signature_raw(message, message, message, signer->address); },
                     scheme.name() + ".verify_qvl_signature_raw not impl.");
        EXPECT_EQ(out.text(), "Abstract Method verify_qvl_signature_raw\n");
    }
}

// One process-wide curve context serves every thread.
TEST(SignerECDSA, ConcurrentSigningAndVerifying) {
    const qv::Bytes message = reference_message();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& v : vectors()["secp256k1"]) {
        threads.emplace_back([&, key = v["private_key"].get<std::string>(), expected = v["signature_der"].get<std::string>()] {
            for (int i = 0; i < 50; ++i) {
                auto signer = ecdsa_signer(key);
                const qv::Bytes sig = signer->sign_buffer_raw(message);
                if (qv::hex_encode(sig) != expected) ++failures;
                try {
                    SignerECDSA::scheme_instance().verify_qvl_signature_raw(sig, qv::hex_decode(signer->public_key),
                                                                            message, signer->address);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
