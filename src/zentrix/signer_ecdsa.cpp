#include "zentrix/signer_ecdsa.h"

#include <iostream>

#include <secp256k1.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/random.h"
#include "common/secure.h"

namespace zentrix {

namespace {

// One context for the whole process, made on first use. After creation it is only read,
// which libsecp256k1 allows from any number of threads at once.
const secp256k1_context* context() {
    static secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        // Blinding of the signing arithmetic against side channels.
        Bytes blind = qv::random_bytes(32);
        qv::WipeOnExit wipe_blind(blind);
        if (!secp256k1_context_randomize(c, blind.data())) throw qv::RuntimeError("secp256k1 context setup failed");
        return c;
    }();
    return ctx;
}

}  // namespace

Bytes hash160(ByteView data) { return qv::ripemd160(qv::sha256(data)); }

std::string base58check(ByteView version, ByteView payload) {
    Bytes data(version.begin(), version.end());
    data.insert(data.end(), payload.begin(), payload.end());
    const Bytes check = qv::sha256(qv::sha256(data));
    data.insert(data.end(), check.begin(), check.begin() + 4);
    return qv::base58_encode(data);
}

void secp256k1_verify_der(ByteView signature, ByteView public_key, ByteView buffer, const std::string& address) {
    // The library treats a null input pointer as a programming error and aborts, so empty
    // values are refused here.
    secp256k1_ecdsa_signature sig;
    if (signature.empty() || !secp256k1_ecdsa_signature_parse_der(context(), &sig, signature.data(), signature.size()))
        throw qv::ValueError("Invalid DER signature");
    secp256k1_pubkey key;
    if (public_key.empty() || !secp256k1_ec_pubkey_parse(context(), &key, public_key.data(), public_key.size()))
        throw qv::ValueError("Invalid secp256k1 public key");
    const Bytes digest = qv::sha256(buffer);
    if (!secp256k1_ecdsa_verify(context(), &sig, digest.data(), &key))
        throw qv::ValueError("Invalid signature from " + address);
}

// ---- Secp256k1Signer ----

Secp256k1Signer::~Secp256k1Signer() { forget_key(); }

void Secp256k1Signer::forget_key() {
    sodium_memzero(secret_.data(), secret_.size());
    has_key_ = false;
}

Bytes Secp256k1Signer::identifier() const { return hash160(qv::hex_decode(public_key)); }

void Secp256k1Signer::load_secret_hex(const std::string& hex64, bool compressed_point) {
    std::array<std::uint8_t, 32> secret{};
    qv::WipeOnExit wipe_secret(secret);
    secp256k1_pubkey key;
    try {
        Bytes decoded = qv::hex_decode(hex64);
        qv::WipeOnExit wipe_decoded(decoded);
        if (decoded.size() != secret.size()) throw qv::ValueError("Private key must be 32 bytes");
        std::copy(decoded.begin(), decoded.end(), secret.begin());
        if (!secp256k1_ec_seckey_verify(context(), secret.data()))
            throw qv::ValueError("Private key is zero or not below the group order");
        if (!secp256k1_ec_pubkey_create(context(), &key, secret.data()))
            throw qv::ValueError("Public key creation failed");
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        throw;
    }
    std::array<std::uint8_t, 65> point{};
    std::size_t point_len = point.size();
    secp256k1_ec_pubkey_serialize(context(), point.data(), &point_len, &key,
                                  compressed_point ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);

    secret_ = secret;
    has_key_ = true;
    private_key = qv::hex_encode(secret_);
    public_key = qv::hex_encode(ByteView(point.data(), point_len));
    address = scheme().public_key_to_address(ByteView(point.data(), point_len), subtype);
}

Bytes Secp256k1Signer::sign_digest_der(ByteView digest32) const {
    if (!has_key_) throw qv::RuntimeError("No private key loaded");
    secp256k1_ecdsa_signature sig;
    // Default nonce function: RFC 6979; the result is already in lower-S form.
    if (!secp256k1_ecdsa_sign(context(), &sig, digest32.data(), secret_.data(), nullptr, nullptr))
        throw qv::RuntimeError("secp256k1 signing failed");
    std::array<std::uint8_t, 72> der{};
    std::size_t der_len = der.size();
    secp256k1_ecdsa_signature_serialize_der(context(), der.data(), &der_len, &sig);
    return Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der_len));
}

// ---- ECDSAScheme ----

std::unique_ptr<Signer> ECDSAScheme::create() const { return std::make_unique<SignerECDSA>(); }

std::optional<Bytes> ECDSAScheme::version_entry(SignerSubType subtype) const {
    switch (subtype) {
        case SignerSubType::MAINNET_REGULAR: return Bytes{0xAD, 0xC9, 0xFB};
        case SignerSubType::MAINNET_MULTISIG: return Bytes{0xAD, 0xCA, 0x68};
        case SignerSubType::TESTNET_REGULAR: return Bytes{0x01, 0x7C, 0x57, 0x72};
        case SignerSubType::TESTNET_MULTISIG: return Bytes{0x01, 0x48, 0x8C, 0x92};
        default: return std::nullopt;
    }
}

std::string ECDSAScheme::public_key_to_address(const std::string& public_key, SignerSubType subtype) const {
    return public_key_to_address(ByteView(qv::hex_decode(public_key)), subtype);
}

std::string ECDSAScheme::public_key_to_address(ByteView public_key, SignerSubType subtype) const {
    return base58check(address_version_for_subtype(subtype), hash160(public_key));
}

void ECDSAScheme::verify_signature(ByteView, ByteView, ByteView, const std::string&) const {
    throw qv::ValueError("SignerECDSA.verify_signature not impl.");
}

void ECDSAScheme::verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                                       const std::string& address) const {
    const Bytes key = qv::base64_decode(public_key);
    const Bytes sig = qv::base64_decode(signature);
    verify_qvl_signature_raw(sig, key, buffer, address);
}

void ECDSAScheme::verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                           const std::string& address) const {
    secp256k1_verify_der(signature, public_key, buffer, address);
    if (address != public_key_to_address(public_key)) throw qv::ValueError("Attempt to spend from a wrong address");
}

// ---- SignerECDSA ----

SignerECDSA::SignerECDSA(std::string private_key_, std::string public_key_, std::string address_, bool compressed,
                         SignerSubType subtype_)
    : Secp256k1Signer(std::move(private_key_), std::move(public_key_), std::move(address_), compressed, subtype_) {
    type_ = SignerType::ECDSA;
}

const ECDSAScheme& SignerECDSA::scheme_instance() {
    static const ECDSAScheme instance;
    return instance;
}

void SignerECDSA::from_private_key(const std::string& private_key_text, SignerSubType subtype_) {
    apply_subtype(subtype_);
    from_seed(private_key_text, subtype);
}

void SignerECDSA::from_full_info(const std::string&, const std::string&, const std::string&, SignerSubType, bool) {
    throw qv::ValueError("SignerECDSA.from_full_info not impl.");
}

void SignerECDSA::from_seed(const std::string& seed, SignerSubType subtype_) {
    apply_subtype(subtype_);
    std::string hex64 = seed_to_64(seed);
    qv::WipeOnExit wipe_hex(hex64);
    load_secret_hex(hex64, true);
}

Bytes SignerECDSA::sign_buffer_raw(ByteView buffer) { return sign_digest_der(qv::sha256(buffer)); }

std::string SignerECDSA::sign_buffer_for_qvl(ByteView buffer) { return qv::base64_encode(sign_buffer_raw(buffer)); }

}  // namespace zentrix
