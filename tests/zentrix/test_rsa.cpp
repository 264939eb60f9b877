#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "helpers.h"
#include "zentrix/signer_rsa.h"
#include "zentrix/signerfactory.h"

using namespace zentrix;
using zentrix_test::expect_error;
using zentrix_test::read_data_file;
using zentrix_test::rsa_vectors;
using zentrix_test::StdoutCapture;

namespace {

// Keys, public key texts, addresses and signatures made by pycryptodome and hashlib
// (tests/data/zentrix/make_vectors.py): 1024 bits as PKCS#1, 2048 as PKCS#1, 4096 as PKCS#8.
const nlohmann::json& vector_of(int bits) {
    for (const auto& v : rsa_vectors())
        if (v["bits"] == bits) return v;
    throw std::runtime_error("no RSA vector");
}

std::string pem_of(int bits) { return read_data_file(vector_of(bits)["file"]); }

qv::Bytes message_of(int bits) { return qv::hex_decode(vector_of(bits)["message_hex"].get<std::string>()); }

std::string b64(const std::string& text) { return qv::base64_encode(qv::as_bytes(text)); }

// The same key body with other line lengths: the same key, another text.
std::string rewrap(const std::string& pem_text, std::size_t width) {
    std::string body;
    for (std::size_t pos = pem_text.find('\n') + 1; pos < pem_text.rfind('\n'); ++pos)
        if (pem_text[pos] != '\n') body += pem_text[pos];
    std::string out = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\n";
    return out + "-----END PUBLIC KEY-----";
}

}  // namespace

TEST(SignerRSA, LoadsAndSignsLikeTheReference) {
    for (int bits : {1024, 4096}) {
        SCOPED_TRACE(bits);
        const auto& v = vector_of(bits);
        const std::string pem = pem_of(bits);
        SignerRSA signer;
        signer.from_private_key(pem);
        EXPECT_EQ(signer.private_key, pem);
        EXPECT_EQ(signer.public_key, v["public_key"]);
        EXPECT_EQ(signer.public_key.size(), bits == 1024 ? 271u : 799u);
        EXPECT_EQ(signer.address, v["address"]);
        EXPECT_EQ(signer.type(), "RSA");

        // PKCS#1 v1.5 is deterministic: the signature equals the reference byte for byte.
        const qv::Bytes message = message_of(bits);
        const std::string sig_b64 = v["signature_b64"];
        EXPECT_EQ(signer.sign_buffer_for_qvl(message), sig_b64);
        EXPECT_EQ(signer.sign_buffer_raw(message).size(), static_cast<std::size_t>(bits / 8));
        EXPECT_NO_THROW(SignerFactory::verify_qvl_signature(sig_b64, b64(signer.public_key), message, signer.address));
        const qv::Bytes der = qv::hex_decode(v["public_key_der_hex"].get<std::string>());
        EXPECT_NO_THROW(SignerFactory::verify_qvl_signature_raw(qv::base64_decode(sig_b64), der, message,
                                                                signer.address));
        EXPECT_EQ(RSAScheme::normalize_key(qv::base64_encode(der)), signer.public_key);
        EXPECT_EQ(SignerRSA::scheme_instance().public_key_bin_to_address(qv::as_bytes(signer.public_key)),
                  signer.address);
    }
}

TEST(SignerRSA, UnreadableKeysAreReportedOnStandardOutput) {
    const struct {
        std::string pem;
        std::string line;  // empty: any "Exception ... reading RSA private key" line
    } cases[] = {
        {pem_of(2048), "Exception Invalid public key length: 450 reading RSA private key\n"},
        {"not a key", ""},
        {"", ""},
        {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", ""},
    };
    for (const auto& c : cases) {
        SignerRSA signer;
        StdoutCapture out;
        EXPECT_NO_THROW(signer.from_private_key(c.pem, SignerSubType::TESTNET_REGULAR));
        if (c.line.empty()) {
            EXPECT_TRUE(out.text().starts_with("Exception ")) << out.text();
            EXPECT_TRUE(out.text().ends_with(" reading RSA private key\n")) << out.text();
        } else {
            EXPECT_EQ(out.text(), c.line);
        }
        EXPECT_TRUE(signer.address.empty());
        EXPECT_TRUE(signer.private_key.empty());
        EXPECT_FALSE(signer.has_key());
        EXPECT_EQ(signer.subtype, SignerSubType::TESTNET_REGULAR);
        EXPECT_THROW(signer.sign_buffer_raw(qv::Bytes{1}), qv::RuntimeError);
    }
    // A failed load keeps the key that was there.
    SignerRSA loaded;
    loaded.from_private_key(pem_of(1024));
    StdoutCapture out;
    loaded.from_private_key(pem_of(2048));
    EXPECT_EQ(loaded.address, vector_of(1024)["address"]);
    EXPECT_EQ(loaded.sign_buffer_for_qvl(message_of(1024)), vector_of(1024)["signature_b64"]);
}

TEST(SignerRSA, RefusedOperations) {
    SignerRSA signer;
    expect_error<qv::RuntimeError>([&] { signer.from_private_key(qv::as_bytes(pem_of(1024))); },
                                   "RSA private key have to be strings");
    expect_error([&] { signer.from_seed("secret seed"); }, "SignerRsa.from_seed not impl.");
    expect_error([&] { signer.from_full_info("k"); }, "SignerRsa.from_full_info not impl.");
    const auto& scheme = SignerRSA::scheme_instance();
    expect_error([&] { scheme.verify_signature(qv::Bytes{}, qv::Bytes{}, qv::Bytes{}); },
                 "SignerRsa.verify_signature not impl.");
    expect_error([&] { scheme.public_key_to_address(qv::as_bytes(vector_of(1024)["public_key"].get<std::string>())); },
                 "RSA pubkey are str, pem format");
}

TEST(SignerRSA, AddressHashesTheExactCanonicalText) {
    const auto& v = vector_of(1024);
    const std::string text = v["public_key"];
    const auto& scheme = SignerRSA::scheme_instance();
    EXPECT_EQ(scheme.public_key_to_address(text, SignerSubType::TESTNET_MULTISIG), v["address"]);
    EXPECT_NE(scheme.public_key_to_address(text + "\n"), v["address"]);
    // The same key in 76-character lines: the signature verifies, the address does not match.
    const std::string wide = rewrap(text, 76);
    EXPECT_EQ(rewrap(text, 64), text);
    const qv::Bytes message = message_of(1024);
    expect_error([&] { scheme.verify_qvl_signature(v["signature_b64"], b64(wide), message, v["address"]); },
                 "Attempt to spend from a wrong address");
}

TEST(SignerRSA, VerificationRefusals) {
    const auto& v1 = vector_of(1024);
    const auto& v4 = vector_of(4096);
    const std::string address = v1["address"];
    const std::string key_field = b64(v1["public_key"]);
    const std::string sig = v1["signature_b64"];
    const qv::Bytes message = message_of(1024);
    const auto& scheme = SignerRSA::scheme_instance();

    qv::Bytes other = message;
    other.push_back('.');
    expect_error([&] { scheme.verify_qvl_signature(sig, key_field, other, address); }, "Invalid signature from " + address);
    // 4096-bit signature with the 1024-bit key, and a signature of the wrong size
    expect_error([&] { scheme.verify_qvl_signature(v4["signature_b64"], key_field, message, address); },
                 "Invalid signature from " + address);
    expect_error([&] { scheme.verify_qvl_signature("AAAA", key_field, message, address); },
                 "Invalid signature from " + address);
    // A good signature of the 4096-bit key spent from the 1024-bit key's address
    expect_error([&] { scheme.verify_qvl_signature(v4["signature_b64"], b64(v4["public_key"]), message, address); },
                 "Attempt to spend from a wrong address");
    expect_error(
        [&] {
            scheme.verify_qvl_signature_raw(qv::base64_decode(v4["signature_b64"].get<std::string>()),
                                            qv::hex_decode(v4["public_key_der_hex"].get<std::string>()), message,
                                            address);
        },
        "Attempt to spend from a wrong address");
    EXPECT_THROW(scheme.verify_qvl_signature(sig, "%%%", message, address), qv::ValueError);
    EXPECT_THROW(scheme.verify_qvl_signature(sig, qv::base64_encode(qv::Bytes{0xff, 0xfe}), message, address),
                 qv::ValueError);
    // Text between valid boundaries that is not a key
    EXPECT_THROW(scheme.verify_qvl_signature(sig, b64("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"),
                                             message, address),
                 qv::ValueError);
    EXPECT_THROW(scheme.verify_qvl_signature_raw(qv::Bytes{1, 2}, qv::Bytes{0x30, 0x00}, message, address),
                 qv::ValueError);
}

TEST(SignerRSA, PemBoundaries) {
    const std::string body = "\nMIGf\n";
    const struct {
        std::string pem;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY-----", nullptr},
        {" \n\t-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY----- \n\n", nullptr},
        {"-----BEGIN PUBLIC KEY-----\r\nMIGf\r\n-----END PUBLIC KEY-----\r\n", nullptr},
        {"-----BEGIN PUBLIC KEY-----" + body + "-----END RSA PUBLIC KEY-----", "Not a valid PEM post boundary"},
        {"-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY-----x", "Not a valid PEM post boundary"},
        {"-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY----", "Not a valid PEM post boundary"},
        {"-----BEGIN PUBLIC KEY-----" + body, "Not a valid PEM post boundary"},
        {"-----BEGIN PUBLIC KEY-----" + body + "-----END public key-----", "Not a valid PEM post boundary"},
        {"x-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY-----", "Not a valid PEM pre boundary"},
        {"-----BEGIN PUBLIC KEY-----", "Not a valid PEM pre boundary"},
        {"-----BEGIN PUBLIC KEY-----MIGf\n-----END PUBLIC KEY-----", "Not a valid PEM pre boundary"},
        {"-----BEGINPUBLIC KEY-----" + body + "-----END PUBLIC KEY-----", "Not a valid PEM pre boundary"},
        {"", "Not a valid PEM pre boundary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pem);
        if (c.error)
            expect_error([&] { RSAScheme::validate_pem(c.pem); }, c.error);
        else
            EXPECT_NO_THROW(RSAScheme::validate_pem(c.pem));
    }
    EXPECT_EQ(RSAScheme::normalize_key(std::string(70, 'A')),
              "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'A') + "\nAAAAAA\n-----END PUBLIC KEY-----");
}
