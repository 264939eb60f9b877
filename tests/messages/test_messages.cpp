#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/crypto_messages.h"
#include "common/encoding.h"
#include "common/errors.h"

using namespace qv;
using nlohmann::json;

namespace {

// Reference values computed with independent libraries (tests/data/messages/make_vectors.py).
const json& vectors() {
    static const json v = [] {
        std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/messages/vectors.json");
        return json::parse(in);
    }();
    return v;
}

std::string vec(const char* name) { return vectors().at(name).get<std::string>(); }

const RsaKey& rsa_key() {
    static const RsaKey key = RsaKey::from_pem(vec("rsa_private_pem"));
    return key;
}

// The recipient's key for each scheme, as the wallet holds it.
MessageKey wallet_key(const std::string& scheme) {
    if (scheme == "RSA") return rsa_key();
    if (scheme == "ECDSA") return vec("ecdsa_private");
    return vec("ed25519_seed");
}

std::string public_key(const std::string& scheme) {
    if (scheme == "RSA") return vec("rsa_public_pem");
    if (scheme == "ECDSA") return vec("ecdsa_public");
    return vec("ed25519_public");
}

// The decoded JSON text or list text inside an envelope.
std::string inner_text(const std::string& envelope) { return to_string(base64_decode(envelope)); }
std::string envelope_of(const std::string& inner) { return base64_encode(as_bytes(inner)); }

template <typename F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), message);
    }
}

Bytes hex_list_item(const json& item) { return hex_decode(item.get<std::string>()); }

const std::string kNonAscii = "Gr\u00fc\u00dfe \u2013 \u65e5\u672c\u8a9e \U0001f389";

}  // namespace

TEST(Messages, DecryptsEnvelopesOfIndependentWriters) {
    for (const json& v : vectors().at("envelopes")) {
        const std::string scheme = v.at("scheme");
        const std::string envelope = v.at("envelope");
        const std::string message = v.at("message");
        EXPECT_EQ(decrypt_message_with_key(envelope, wallet_key(scheme), scheme), message) << scheme;

        // a prefixed envelope, and one broken over lines with stray blanks
        EXPECT_EQ(decrypt_message_with_key("enc=bmsg=" + envelope, wallet_key(scheme)), message) << scheme;
        std::string wrapped;
        for (std::size_t i = 0; i < envelope.size(); i += 60) wrapped += envelope.substr(i, 60) + "\r\n ";
        EXPECT_EQ(decrypt_message_with_key(wrapped, wallet_key(scheme)), message) << scheme;

        if (scheme == "ED25519") {
            const std::string full = vec("ed25519_seed") + vec("ed25519_public");
            EXPECT_EQ(decrypt_message_with_key(envelope, full, "ED25519"), message);
        }
    }
}

TEST(Messages, SignaturesMatchIndependentSigners) {
    for (const json& v : vectors().at("signatures")) {
        const std::string type = v.at("type");
        EXPECT_EQ(sign_message_with_key(v.at("message").get<std::string>(), wallet_key(type), type),
                  v.at("signature").get<std::string>())
            << type << " " << v.at("message");
    }
}

TEST(Messages, RoundTripForEveryRecipientKeyForm) {
    const std::string pem = vec("rsa_public_pem");
    struct Recipient {
        std::string scheme;
        std::string key_text;
    };
    const Recipient recipients[] = {
        {"RSA", pem},
        {"RSA", "\n  " + pem + "\n"},
        {"RSA", base64_encode(as_bytes(pem))},  // the network form
        {"ECDSA", vec("ecdsa_public")},
        {"ECDSA", base64_encode(hex_decode(vec("ecdsa_public")))},
        {"ED25519", vec("ed25519_public")},
        {"ED25519", base64_encode(hex_decode(vec("ed25519_public")))},
    };
    for (const auto& r : recipients) {
        for (const std::string message : {"Hello", "", kNonAscii.c_str(), "it's \"quoted\"\n\\"}) {
            const std::string first = encrypt_message_with_pubkey(message, r.key_text);
            const std::string second = encrypt_message_with_pubkey(message, r.key_text);
            EXPECT_NE(first, second) << "a fresh one-time key and nonce each time";
            EXPECT_EQ(decrypt_message_with_key(first, wallet_key(r.scheme)), message) << r.key_text;
            EXPECT_EQ(decrypt_message_with_key(second, wallet_key(r.scheme)), message) << r.key_text;
        }
    }
}

TEST(Messages, EnvelopeLayout) {
    const std::string message = "seven b";

    // legacy: nonce, tag, ciphertext, key encrypted to the 1024-bit recipient
    const std::vector<Bytes> items =
        read_byte_list(inner_text(encrypt_message_with_pubkey(message, public_key("RSA"))));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].size(), 16u);
    EXPECT_EQ(items[1].size(), 16u);
    EXPECT_EQ(items[2].size(), message.size());
    EXPECT_EQ(items[3].size(), 128u);

    struct V2 {
        std::string scheme;
        std::vector<std::string> members;
        std::size_t ephemeral, nonce, ciphertext;
    };
    const V2 layouts[] = {
        {"ECDSA", {"format", "scheme", "ephemeral_public_key", "nonce", "tag", "ciphertext"}, 33, 16, message.size()},
        {"ED25519", {"format", "scheme", "ephemeral_public_key", "nonce", "ciphertext"}, 32, 24, message.size() + 16},
    };
    for (const auto& l : layouts) {
        const std::string text = inner_text(encrypt_message_with_pubkey(message, public_key(l.scheme)));
        const std::string head = R"({"format": "quarvel-message-v2", "scheme": ")" + l.scheme + R"(", )";
        EXPECT_EQ(text.substr(0, head.size()), head);
        const auto obj = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (const auto& item : obj.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, l.members);
        EXPECT_EQ(base64_decode(obj["ephemeral_public_key"].get<std::string>()).size(), l.ephemeral);
        EXPECT_EQ(base64_decode(obj["nonce"].get<std::string>()).size(), l.nonce);
        EXPECT_EQ(base64_decode(obj["ciphertext"].get<std::string>()).size(), l.ciphertext);
        if (l.scheme == "ECDSA") {
            EXPECT_EQ(base64_decode(obj["tag"].get<std::string>()).size(), 16u);
        }
    }
}

TEST(Messages, DecryptionFailures) {
    const json& envs = vectors().at("envelopes");
    const std::string legacy = envs[0].at("envelope"), ecdsa = envs[1].at("envelope"), ed = envs[2].at("envelope");
    const auto altered = [](const std::string& envelope, const std::string& member, const json& value) {
        json obj = json::parse(inner_text(envelope));
        if (value.is_null())
            obj.erase(member);
        else
            obj[member] = value;
        return envelope_of(obj.dump());
    };
    const auto flipped = [&](const std::string& envelope, const std::string& member) {
        json obj = json::parse(inner_text(envelope));
        Bytes b = base64_decode(obj[member].get<std::string>());
        b[0] ^= 1;
        return altered(envelope, member, base64_encode(b));
    };
    const std::string other_ecdsa_key(64, '1');
    const std::string auth = "Message authentication failed";

    struct Case {
        std::string envelope;
        MessageKey key;
        std::string error;
    };
    const Case cases[] = {
        {altered(ecdsa, "format", "quarvel-message-v3"), vec("ecdsa_private"), "Unsupported encrypted message format"},
        {altered(ecdsa, "format", nullptr), vec("ecdsa_private"), "Unsupported encrypted message format"},
        {altered(ecdsa, "scheme", "RSA"), vec("ecdsa_private"), "Unsupported encrypted message scheme RSA"},
        // members are checked before the key is looked at
        {altered(ecdsa, "tag", nullptr), std::string("not a key"), "Encrypted message has no \"tag\""},
        {altered(ed, "nonce", nullptr), std::string("not a key"), "Encrypted message has no \"nonce\""},
        {altered(ecdsa, "nonce", 5), vec("ecdsa_private"), "Encrypted message \"nonce\" is not text"},
        {flipped(ecdsa, "ciphertext"), vec("ecdsa_private"), auth},
        {flipped(ecdsa, "tag"), vec("ecdsa_private"), auth},
        {flipped(ecdsa, "nonce"), vec("ecdsa_private"), auth},
        {flipped(ed, "ciphertext"), vec("ed25519_seed"), auth},
        {flipped(ed, "nonce"), vec("ed25519_seed"), auth},
        {ecdsa, other_ecdsa_key, auth},
        {ed, other_ecdsa_key, auth},
        {ed, std::string(100, 'a'), "Invalid ED25519 private key length"},
        {ecdsa, rsa_key(), "This message needs an ECDSA or ED25519 private key, not an RSA key"},
        {ecdsa, std::string("abcd"), "Invalid ECDSA private key"},
        {legacy, vec("ecdsa_private"), "This message needs an RSA private key"},
        {legacy, RsaKey::generate(1024), "Cannot decrypt the message key with this RSA key"},
        {vec("not_utf8_envelope"), vec("ed25519_seed"), "Decrypted message is not valid UTF-8 text"},
        {"abc", vec("ecdsa_private"), "Encrypted message is not Base64: Incorrect padding"},
        {envelope_of("[b'a', b'b', b'c']"), rsa_key(), "Encrypted message must hold 4 byte strings"},
        {envelope_of("[b'a', b'b', b'c', b'd'"), rsa_key(), "Malformed byte list at position 23"},
        {envelope_of("{\"format\": "), rsa_key(), "Encrypted message is not a JSON object"},
    };
    for (const auto& c : cases) {
        expect_error([&] { decrypt_message_with_key(c.envelope, c.key); }, c.error);
    }

    // a legacy envelope whose tag was changed
    std::vector<Bytes> items = read_byte_list(inner_text(legacy));
    items[1][0] ^= 1;
    expect_error([&] { decrypt_message_with_key(envelope_of(write_byte_list(items)), rsa_key()); }, auth);
}

TEST(Messages, SigningFailures) {
    expect_error([] { sign_message_with_key("m", rsa_key(), "DSA"); }, "Unsupported key type DSA");
    expect_error([] { sign_message_with_key("m", std::string(), "ECDSA"); }, "No private key to sign with");
    expect_error([] { sign_message_with_key("m", vec("ecdsa_private"), "RSA"); },
                 "This message needs an RSA private key");
    EXPECT_THROW(sign_message_with_key("m", RsaKey(), "RSA"), RuntimeError) << "a locked wallet has no key";
}

TEST(Messages, EncryptionFailures) {
    expect_error([] { encrypt_message_with_pubkey("m", "02" + std::string(64, '0')); }, "Invalid ECDSA public key");
    // the identity point in Ed25519 form has small order
    expect_error([] { encrypt_message_with_pubkey("m", "01" + std::string(62, '0')); }, "Invalid ED25519 public key");
    expect_error([] { encrypt_message_with_pubkey("m", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"); },
                 "Invalid RSA public key");
    expect_error([] { encrypt_message_with_pubkey("caf\xe9", public_key("ECDSA")); }, "Message is not valid UTF-8 text");
}

TEST(Messages, DecodeRawPublicKey) {
    const std::string pem = vec("rsa_public_pem");
    const std::string ecdsa_hex = vec("ecdsa_public");
    const std::string ed_hex = vec("ed25519_public");
    Bytes uncompressed_like = hex_decode(ecdsa_hex);
    uncompressed_like[0] = 4;

    struct Case {
        json input;
        std::string type;  // empty: an error
        std::string expected;  // the key (hex for raw keys) or the error text
    };
    std::string upper = ecdsa_hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {" \t" + pem + "\n", "RSA", pem},
        {base64_encode(as_bytes(pem)), "RSA", pem},
        {upper, "ECDSA", ecdsa_hex},
        {"03" + ecdsa_hex.substr(2), "ECDSA", "03" + ecdsa_hex.substr(2)},
        {base64_encode(hex_decode(ecdsa_hex)), "ECDSA", ecdsa_hex},
        {ed_hex, "ED25519", ed_hex},
        {std::string(64, 'f'), "ED25519", std::string(64, 'f')},  // any 64 hex digits
        {base64_encode(hex_decode(ed_hex)), "ED25519", ed_hex},
        {"04" + ecdsa_hex.substr(2), "", "Unsupported public key encoding"},
        {"not Base64!", "", "Unsupported public key encoding"},
        {12345, "", "Unsupported public key encoding"},
        {base64_encode(uncompressed_like), "", "Unknown public key format"},
        {base64_encode(Bytes(31, 7)), "", "Unknown public key format"},
        {"   ", "", "Unknown public key format"},
        {"", "", "Recipient public key not found"},
        {nullptr, "", "Recipient public key not found"},
        {false, "", "Recipient public key not found"},
        {json::array(), "", "Recipient public key not found"},
    };
    for (const auto& c : cases) {
        if (c.type.empty()) {
            expect_error([&] { _decode_raw_public_key(c.input); }, c.expected);
            continue;
        }
        const RecipientKey key = _decode_raw_public_key(c.input);
        EXPECT_EQ(key.type, c.type) << c.input;
        EXPECT_EQ(c.type == "RSA" ? to_string(key.key) : hex_encode(key.key), c.expected) << c.input;
    }
}

TEST(Messages, NormalizeEd25519PrivateKey) {
    const std::string seed = vec("ed25519_seed"), pub = vec("ed25519_public");
    std::string upper = seed;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(_normalize_ed25519_private_key(seed), seed + pub);
    EXPECT_EQ(_normalize_ed25519_private_key(upper), seed + pub);
    const std::string full = upper + pub;
    EXPECT_EQ(_normalize_ed25519_private_key(full), full);
    for (std::size_t length : {0, 63, 100, 129}) {
        expect_error([&] { _normalize_ed25519_private_key(std::string(length, 'a')); },
                     "Invalid ED25519 private key length");
    }
}

TEST(Messages, LenientBase64) {
    EXPECT_EQ(to_string(b64decode("Zm9v\nYmFy")), "foobar");
    EXPECT_EQ(to_string(b64decode(" Zm9v Yg= =\r\n")), "foob");
    EXPECT_EQ(b64encode(as_bytes("foob")), "Zm9vYg==");
    for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zg=a", "Z"}) EXPECT_THROW(b64decode(bad), ValueError) << bad;
}

TEST(Messages, ByteListWriterMatchesTheReference) {
    for (const json& v : vectors().at("byte_lists")) {
        std::vector<Bytes> items;
        for (const json& item : v.at("items")) items.push_back(hex_list_item(item));
        EXPECT_EQ(write_byte_list(items), v.at("text").get<std::string>());
        EXPECT_EQ(read_byte_list(v.at("text").get<std::string>()), items);
    }
}

TEST(Messages, ByteListReaderAcceptsOtherSpellings) {
    for (const json& v : vectors().at("byte_list_reads")) {
        std::vector<Bytes> items;
        for (const json& item : v.at("items")) items.push_back(hex_list_item(item));
        EXPECT_EQ(read_byte_list(v.at("text").get<std::string>()), items) << v.at("text");
    }
}

TEST(Messages, ByteListReaderRefusesMalformedText) {
    for (const char* bad : {"", "[", "[b'a'", "[b'a' b'b']", "[b'a',,]", "[,]", "[b'a')", "(b'a']", "['a']",
                            "[u'a']", "[rb'a']", "[b'\\x4']", "[b'\\x4g']", "[b'\\777']", "[b'\xc3\xa9']",
                            "[b'a\nb']", "[b'a'] x", "[b'a\\']", "{b'a'}"}) {
        EXPECT_THROW(read_byte_list(bad), ValueError) << bad;
    }
}
