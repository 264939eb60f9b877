/*
 * Tests the Ed25519 signer against RFC 8032 vectors and reference addresses from vectors.json. A
 * signer is loaded with from_seed, or with from_private_key through ed_signer. Its hex
 * private_key, public_key and address fields are then read directly, and it signs either raw or
 * base64-wrapped. Verification goes through both SignerFactory and the scheme singleton. Refusals
 * are checked by their exact error text and by the diagnostic the library prints to standard
 * output, captured with StdoutCapture.
 */
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "helpers.h"
#include "zentrix/signer_ed25519.h"
#include "zentrix/signerfactory.h"

using namespace zentrix;
using zentrix_test::expect_error;
using zentrix_test::StdoutCapture;
using zentrix_test::vectors;

namespace {

// Every field is hex text; the empty message decodes to an empty buffer.
struct Rfc8032Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, TEST 1 to TEST 3.
const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Builds and loads a signer in one expression so tests can hold it by pointer; a loading failure
// propagates to the caller.
std::unique_ptr<SignerED25519> ed_signer(const std::string& key) {
    auto signer = std::make_unique<SignerED25519>();
    signer->from_private_key(key);
    return signer;
}

}  // namespace

TEST(SignerED25519, Rfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        SCOPED_TRACE(v.secret);
        SignerED25519 signer;
        signer.from_seed(v.secret);
        // The private key is kept as the 64-character lowercase hex seed.
        EXPECT_EQ(signer.private_key, v.secret);
        EXPECT_EQ(signer.public_key, v.public_key);
        const qv::Bytes message = qv::hex_decode(v.message);
        const qv::Bytes sig = signer.sign_buffer_raw(message);
        EXPECT_EQ(qv::hex_encode(sig), v.signature);
        // sign_buffer_for_qvl yields the base64 of the same raw signature; Ed25519 signing is
        // deterministic, so the two calls agree.
        EXPECT_EQ(signer.sign_buffer_for_qvl(message), qv::base64_encode(sig));
        EXPECT_NO_THROW(SignerFactory::verify_qvl_signature(qv::base64_encode(sig),
                                                            qv::base64_encode(qv::hex_decode(v.public_key)), message,
                                                            signer.address));
        // The raw verifier takes bytes where the other takes base64 text; both must accept the
        // signer's own address.
        EXPECT_NO_THROW(SignerFactory::verify_qvl_signature_raw(sig, qv::hex_decode(v.public_key), message,
                                                                signer.address));
    }
}

// Expected addresses: hashlib and a Base58 encoder in Python over the RFC 8032 TEST 1 key.
TEST(SignerED25519, AddressesOfEverySubtype) {
    const auto& ref = vectors()["ed25519"];
    const SignerSubType subtypes[] = {SignerSubType::MAINNET_REGULAR, SignerSubType::MAINNET_MULTISIG,
                                      SignerSubType::TESTNET_REGULAR, SignerSubType::TESTNET_MULTISIG};
    const char* prefixes[] = {"QVL1", "QVLm", "tQVL", "mQVL"};
    // Each subtype changes the four-character prefix but keeps the address 54 characters long.
    for (std::size_t i = 0; i < 4; ++i) {
        SignerED25519 signer;
        signer.from_seed(kRfc8032[0].secret, subtypes[i]);
        EXPECT_EQ(signer.address, ref["addresses"][i]);
        EXPECT_EQ(signer.address.size(), 54u);
        EXPECT_EQ(signer.address.substr(0, 4), prefixes[i]);
    }
    const auto& scheme = SignerED25519::scheme_instance();
    // A hex-text public key is accepted as well as raw bytes, and NONE gives the same address as
    // the mainnet regular subtype.
    EXPECT_EQ(scheme.public_key_to_address(std::string(kRfc8032[0].public_key), SignerSubType::NONE),
              ref["addresses"][0]);
    // The checksum is one SHA-256 pass: the double-hash form is another text.
    EXPECT_NE(scheme.public_key_to_address(qv::hex_decode(kRfc8032[0].public_key)), ref["address_double_sha"]);
    EXPECT_FALSE(SignerED25519().compressed());
}

TEST(SignerED25519, KeyForms) {
    // seed followed by the public key: the first 64 characters count
    auto long_form = ed_signer(std::string(kRfc8032[1].secret) + kRfc8032[1].public_key);
    EXPECT_EQ(long_form->private_key, kRfc8032[1].secret);
    EXPECT_EQ(long_form->public_key, kRfc8032[1].public_key);
    SignerED25519 from_bytes;
    from_bytes.from_private_key(qv::ByteView(qv::hex_decode(kRfc8032[2].secret)));
    EXPECT_EQ(from_bytes.public_key, kRfc8032[2].public_key);
    std::string upper = kRfc8032[2].secret;
    // Upper-case hex is accepted, and the stored private key is lower-cased.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ed_signer(upper)->private_key, kRfc8032[2].secret);

    SignerED25519 bad;
    StdoutCapture out;
    // Non-hex input throws ValueError after printing a diagnostic line, and it leaves the signer
    // without a key, so signing then throws RuntimeError.
    EXPECT_THROW(bad.from_seed(std::string(64, 'z')), qv::ValueError);
    EXPECT_TRUE(out.text().starts_with("Exception "));
    EXPECT_TRUE(out.text().ends_with(" reading ED25519 private key\n"));
    EXPECT_FALSE(bad.has_key());
    EXPECT_THROW(bad.sign_buffer_raw(qv::Bytes{1}), qv::RuntimeError);
    expect_error([&] { bad.from_full_info("k"); }, "SignerED25519.from_full_info not impl.");
}

TEST(SignerED25519, VerificationRefusals) {
    auto alice = ed_signer(kRfc8032[1].secret);
    auto bob = ed_signer(kRfc8032[2].secret);
    const qv::Bytes message = qv::to_bytes("pay 10");
    const qv::Bytes sig = alice->sign_buffer_raw(message);
    const qv::Bytes key = qv::hex_decode(alice->public_key);
    const auto& scheme = SignerED25519::scheme_instance();
    const std::string invalid = "Invalid ED25519 signature from " + alice->address;

    struct Case {
        qv::Bytes signature, public_key, buffer;
        std::string error;
    };
    // A truncated signature, a truncated key, a changed message and another key's signature all
    // give the same text, and each prints a diagnostic.
    const Case cases[] = {
        {qv::Bytes(sig.begin(), sig.end() - 1), key, message, invalid},
        {sig, qv::Bytes(key.begin(), key.end() - 1), message, invalid},
        {sig, key, qv::to_bytes("pay 11"), invalid},
        {bob->sign_buffer_raw(message), key, message, invalid},
        {sig, qv::Bytes(32, 0), message, invalid},  // not a usable point
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        expect_error([&] { scheme.verify_signature(c.signature, c.public_key, c.buffer, alice->address); }, c.error);
        EXPECT_FALSE(out.text().empty());
    }
    // A good signature under a key of another address names both addresses.
    expect_error([&] { scheme.verify_qvl_signature_raw(sig, key, message, bob->address); },
                 "Attempt to spend from a wrong address " + bob->address + " instead of " + alice->address);
    expect_error(
        [&] {
            SignerFactory::verify_qvl_signature(qv::base64_encode(sig), qv::base64_encode(key), message, bob->address);
        },
        "Attempt to spend from a wrong address " + bob->address + " instead of " + alice->address);
}
