#include "zentrix/signer_ed25519.h"

#include <iostream>

#include <sodium.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/secure.h"

namespace zentrix {

namespace {

// libsodium must be initialised once before its first use; later calls are no-ops, and
// the function-local static makes the first call safe from any thread.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw qv::RuntimeError("libsodium initialisation failed");
}

// Why a signature is refused, or nullptr when it verifies.
const char* ed25519_failure(ByteView signature, ByteView public_key, ByteView buffer) {
    if (signature.size() != crypto_sign_BYTES) return "Signature must be 64 bytes long";
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return "Public key must be 32 bytes long";
    if (crypto_sign_verify_detached(signature.data(), buffer.data(), buffer.size(), public_key.data()) != 0)
        return "Signature was forged or corrupt";
    return nullptr;
}

}  // namespace

// ---- ED25519Scheme ----

std::unique_ptr<Signer> ED25519Scheme::create() const { return std::make_unique<SignerED25519>(); }

std::optional<Bytes> ED25519Scheme::version_entry(SignerSubType subtype) const {
    switch (subtype) {
        case SignerSubType::MAINNET_REGULAR: return Bytes{0x08, 0x26, 0x80, 0x2E};
        case SignerSubType::MAINNET_MULTISIG: return Bytes{0x08, 0x26, 0x85, 0x4F};
        case SignerSubType::TESTNET_REGULAR: return Bytes{0x11, 0xD6, 0x5C, 0x0F};
        case SignerSubType::TESTNET_MULTISIG: return Bytes{0x0F, 0x68, 0x8A, 0xC0};
        default: return std::nullopt;
    }
}

std::string ED25519Scheme::public_key_to_address(const std::string& public_key, SignerSubType subtype) const {
    return public_key_to_address(ByteView(qv::hex_decode(public_key)), subtype);
}

std::string ED25519Scheme::public_key_to_address(ByteView public_key, SignerSubType subtype) const {
    // One SHA-256 pass for the checksum (the secp256k1 schemes hash twice).
    Bytes data = address_version_for_subtype(subtype);
    data.insert(data.end(), public_key.begin(), public_key.end());
    const Bytes check = qv::sha256(data);
    data.insert(data.end(), check.begin(), check.begin() + 4);
    return qv::base58_encode(data);
}

void ED25519Scheme::verify_signature(ByteView signature, ByteView public_key, ByteView buffer,
                                     const std::string& address) const {
    ensure_sodium();
    if (const char* failure = ed25519_failure(signature, public_key, buffer)) {
        std::cout << failure << std::endl;
        throw qv::ValueError("Invalid ED25519 signature from " + address);
    }
    const std::string rebuilt = public_key_to_address(public_key);
    if (address != rebuilt)
        throw qv::ValueError("Attempt to spend from a wrong address " + address + " instead of " + rebuilt);
}

void ED25519Scheme::verify_qvl_signature(const std::string& signature, const std::string& public_key,
                                         ByteView buffer, const std::string& address) const {
    const Bytes sig = qv::base64_decode(signature);
    const Bytes key = qv::base64_decode(public_key);
    verify_signature(sig, key, buffer, address);
}

void ED25519Scheme::verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                             const std::string& address) const {
    verify_signature(signature, public_key, buffer, address);
}

// ---- SignerED25519 ----

SignerED25519::SignerED25519(std::string private_key_, std::string public_key_, std::string address_,
                             bool compressed, SignerSubType subtype_)
    : Signer(std::move(private_key_), std::move(public_key_), std::move(address_), compressed, subtype_) {
    ensure_sodium();
    type_ = SignerType::ED25519;
}

SignerED25519::~SignerED25519() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

const ED25519Scheme& SignerED25519::scheme_instance() {
    static const ED25519Scheme instance;
    return instance;
}

void SignerED25519::from_private_key(const std::string& private_key_text, SignerSubType subtype_) {
    apply_subtype(subtype_);
    from_seed(private_key_text, subtype);
}

void SignerED25519::from_full_info(const std::string&, const std::string&, const std::string&, SignerSubType,
                                   bool) {
    throw qv::ValueError("SignerED25519.from_full_info not impl.");
}

void SignerED25519::from_seed(const std::string& seed, SignerSubType subtype_) {
    apply_subtype(subtype_);
    std::string hex64 = seed_to_64(seed);
    qv::WipeOnExit wipe_hex(hex64);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed_bytes{};
    qv::WipeOnExit wipe_seed(seed_bytes);
    try {
        Bytes decoded = qv::hex_decode(hex64);
        qv::WipeOnExit wipe_decoded(decoded);
        if (decoded.size() != seed_bytes.size()) throw qv::ValueError("Seed must be 32 bytes");
        std::copy(decoded.begin(), decoded.end(), seed_bytes.begin());
    } catch (const std::exception& e) {
        std::cout << "Exception " << e.what() << " reading ED25519 private key" << std::endl;
        throw;
    }
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    crypto_sign_seed_keypair(pk.data(), secret_key_.data(), seed_bytes.data());
    has_key_ = true;
    private_key = qv::hex_encode(seed_bytes);
    public_key = qv::hex_encode(pk);
    address = scheme_instance().public_key_to_address(ByteView(pk), subtype);
}

Bytes SignerED25519::sign_buffer_raw(ByteView buffer) {
    if (!has_key_) throw qv::RuntimeError("No private key loaded");
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, buffer.data(), buffer.size(), secret_key_.data());
    return signature;
}

std::string SignerED25519::sign_buffer_for_qvl(ByteView buffer) { return qv::base64_encode(sign_buffer_raw(buffer)); }

}  // namespace zentrix
