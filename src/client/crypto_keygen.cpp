/*
 * Builds the key maps for new addresses. An RSA key comes from the library's generator, fed either
 * its default randomness or a KeyStreamRng over a PBKDF2-derived master key. ECDSA and ED25519
 * keys come from a 32-byte hex seed handed to the signer builders, and key_map trims each result
 * to four ordered fields. Password and salt text always pass through latin1_bytes before PBKDF2,
 * so the same text gives the same bytes.
 */
#include "client/crypto_keygen.h"

#include <algorithm>
#include <iostream>
#include <string>

#include <botan/pwdhash.h>
#include <botan/rng.h>

#include "client/crypto_tx.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/random.h"

namespace qv {
namespace {

constexpr std::size_t kRsaBits = 4096;
constexpr std::size_t kSeedBytes = 32;
// Length of the master key a password-derived KeyStream runs on.
constexpr std::size_t kMasterKeyBytes = 16;
// Passwords longer than this are reduced to their SHA-1 digest before HMAC.
constexpr std::size_t kSha1BlockBytes = 64;

// Serves a KeyStream to the library's RSA generator. It takes no outside entropy, so
// that every byte the generation draws comes from the stream.
class KeyStreamRng final : public Botan::RandomNumberGenerator {
public:
    // Holds the stream by reference; keys_gen declares the stream before the generator so it
    // outlives it.
    explicit KeyStreamRng(KeyStream& stream) : stream_(stream) {}

    // Each call uses up one stream request, so the key produced depends on the exact sizes and
    // order of the generator's draws.
    void randomize(std::uint8_t output[], std::size_t length) override {
        const Bytes bytes = stream_.next(length);
        std::copy(bytes.begin(), bytes.end(), output);
    }
    // Refusing input keeps every byte the generation sees coming from the stream alone.
    bool accepts_input() const override { return false; }
    void add_entropy(const std::uint8_t[], std::size_t) override {}
    std::string name() const override { return "KeyStream"; }
    void clear() override {}
    bool is_seeded() const override { return true; }

private:
    KeyStream& stream_;
};

// 32 bytes from PBKDF2 with a password, from the secure random source without one.
std::string seed_hex(std::string_view password, std::string_view salt, int count) {
    // Without a password, salt and count are ignored.
    if (password.empty()) return random_hex(kSeedBytes);
    return hex_encode(pbkdf2_sha1(latin1_bytes(password, "password"), latin1_bytes(salt, "salt"), kSeedBytes, count));
}

// at() throws when the signer lacks a field; any other fields are dropped.
nlohmann::ordered_json key_map(const nlohmann::ordered_json& signer) {
    return {{"private_key", signer.at("private_key")},
            {"public_key", signer.at("public_key")},
            {"address", signer.at("address")},
            {"type", signer.at("type")}};
}

}  // namespace

Bytes pbkdf2_sha1(ByteView password, ByteView salt, std::size_t length, int count) {
    if (count < 1) throw ValueError("The iteration count must be at least 1");
    // HMAC hashes a key longer than the hash's block before use (RFC 2104); doing it here
    // gives the same result and avoids the library's cap on HMAC key lengths.
    const Bytes key = password.size() > kSha1BlockBytes ? sha1(password) : Bytes(password.begin(), password.end());
    const auto pbkdf2 = Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-1)")
                            ->from_iterations(static_cast<std::size_t>(count));
    Bytes out(length);
    pbkdf2->derive_key(out.data(), out.size(), reinterpret_cast<const char*>(key.data()), key.size(), salt.data(),
                       salt.size());
    return out;
}

Bytes latin1_bytes(std::string_view text, std::string_view what) {
    if (!is_valid_utf8(text)) throw ValueError("The " + std::string(what) + " must be valid UTF-8");
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
        } else if (c == 0xc2 || c == 0xc3) {  // the lead bytes of U+0080..U+00FF
            // Example: "é" is C3 A9, giving (3 << 6) | 0x29 = 0xE9. The earlier UTF-8 check
            // guarantees the continuation byte that ++i reads.
            out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f)));
        } else {
            throw ValueError("The " + std::string(what) +
                             " holds a character above U+00FF, which cannot be written one byte per character");
        }
    }
    return out;
}

Bytes KeyStream::next(std::size_t length) {
    // The counter rises before use, so the first request uses "kq_strm:1" and no two requests
    // share a salt.
    const std::string salt = "kq_strm:" + std::to_string(++counter_);
    return pbkdf2_sha1(master_key_, as_bytes(salt), length, 1);
}

nlohmann::ordered_json keys_gen(std::string_view password, std::string_view salt, int count, bool verbose) {
    RsaKey key;
    // With no password the salt and count are unused, and the key differs on every call.
    if (password.empty()) {
        if (verbose) std::cout << "Generating RSA key" << std::endl;
        key = RsaKey::generate(kRsaBits);
    } else {
        if (verbose) std::cout << "Generating master key" << std::endl;
        KeyStream stream(
            pbkdf2_sha1(latin1_bytes(password, "password"), latin1_bytes(salt, "salt"), kMasterKeyBytes, count));
        KeyStreamRng rng(stream);
        if (verbose) std::cout << "Generating RSA key" << std::endl;
        key = RsaKey::generate(kRsaBits, rng);
    }
    const std::string public_key = key.public_pem();
    return {{"private_key", key.private_pem()},
            {"public_key", public_key},
            {"address", hex_encode(sha224(as_bytes(public_key)))}};
}

nlohmann::ordered_json keys_gen_ecdsa(std::string_view password, std::string_view salt, int count) {
    return key_map(ecdsa_pk_to_signer(seed_hex(password, salt, count)));
}

nlohmann::ordered_json keys_gen_ed25519(std::string_view password, std::string_view salt, int count) {
    return key_map(ed25519_pk_to_signer(seed_hex(password, salt, count)));
}

}  // namespace qv
