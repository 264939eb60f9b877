/*
 * Picks the signature scheme for a key type or for an address and forwards work to it. Each type
 * maps to the single shared scheme of its signer class. Signers are built by that scheme's
 * create() and then filled by from_private_key or from_seed. Verification chooses the scheme from
 * the address's shape alone: 56 lower-case hex characters mean RSA, a QVL1 Base58 address of more
 * than 50 characters means Ed25519, and a shorter one means ECDSA.
 */
#include "zentrix/signerfactory.h"

#include <algorithm>
#include <string_view>

#include "common/errors.h"
#include "common/random.h"
#include "zentrix/signer_btc.h"
#include "zentrix/signer_crw.h"
#include "zentrix/signer_ecdsa.h"
#include "zentrix/signer_ed25519.h"
#include "zentrix/signer_rsa.h"

namespace zentrix {

namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kQvlPrefix = "QVL1";
// The 56 hex characters of a SHA-224 digest, as RSAScheme::public_key_to_address writes them.
constexpr std::size_t kRsaAddressLength = 56;
constexpr std::size_t kQvlMinLength = 32;  // "QVL1" and 28 to 52 Base58 characters
constexpr std::size_t kQvlMaxLength = 56;
// Longer QVL1 addresses carry a 32-byte Ed25519 key, shorter ones a 20-byte hash.
constexpr std::size_t kEd25519AboveLength = 50;

bool has_rsa_shape(const std::string& address) {
    // Upper-case hex is not accepted, so an RSA address must be written in lower case.
    return address.size() == kRsaAddressLength && std::all_of(address.begin(), address.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Prefix, alphabet and length only; the Base58 checksum is not tested.
bool has_qvl1_shape(const std::string& address) {
    // Length first, then prefix, then every character after the prefix.
    if (address.size() < kQvlMinLength || address.size() > kQvlMaxLength) return false;
    if (!address.starts_with(kQvlPrefix)) return false;
    return std::all_of(address.begin() + kQvlPrefix.size(), address.end(),
                       [](char c) { return kBase58Alphabet.find(c) != std::string_view::npos; });
}

// Turns the nullptr of signer_for_type into qv::ValueError for callers that need a scheme.
const Scheme& scheme_for_type(SignerType type) {
    const Scheme* scheme = signer_for_type(type);
    if (!scheme) throw qv::ValueError("Unsupported Key type");
    return *scheme;
}

}  // namespace

const Scheme* signer_for_type(SignerType type) {
    switch (type) {
        case SignerType::RSA: return &SignerRSA::scheme_instance();
        case SignerType::ED25519: return &SignerED25519::scheme_instance();
        case SignerType::ECDSA: return &SignerECDSA::scheme_instance();
        case SignerType::BTC: return &SignerBTC::scheme_instance();
        case SignerType::CRW: return &SignerCRW::scheme_instance();
        default: return nullptr;
    }
}

std::unique_ptr<Signer> SignerFactory::from_private_key(const std::string& private_key, SignerType signer_type,
                                                        SignerSubType subtype) {
    // The type is resolved before any signer exists, so an unsupported type throws without
    // building one.
    auto signer = scheme_for_type(signer_type).create();
    // For RSA an unreadable key does not throw here; the signer comes back with its address
    // unchanged.
    signer->from_private_key(private_key, subtype);
    return signer;
}

std::unique_ptr<Signer> SignerFactory::from_full_info(const std::string&, const std::string&, const std::string&,
                                                      SignerType, SignerSubType, bool) {
    return nullptr;
}

// Example: a QVL1 address of 51 to 56 characters goes to Ed25519, and one of 32 to 50 goes to
// ECDSA. The RSA test cannot take a QVL1 address, since Q, V and L are not hex.
const Scheme& SignerFactory::address_to_signer(const std::string& address) {
    if (has_rsa_shape(address)) return SignerRSA::scheme_instance();
    if (has_qvl1_shape(address)) {
        if (address.size() > kEd25519AboveLength) return SignerED25519::scheme_instance();
        return SignerECDSA::scheme_instance();
    }
    throw qv::ValueError("Unsupported Address type");
}

bool SignerFactory::address_is_valid(const std::string& address) {
    if (has_rsa_shape(address)) return true;
    // A QVL1 address of exactly 50 characters is of neither length.
    const std::size_t n = address.size();
    // has_qvl1_shape already limits the length to 32 to 56, so the accepted lengths are 51 to 56
    // and 32 to 49.
    return has_qvl1_shape(address) && ((n > 50 && n < 60) || (n > 30 && n < 50));
}

bool SignerFactory::address_is_rsa(const std::string& address) { return has_rsa_shape(address); }

std::unique_ptr<Signer> SignerFactory::from_seed(const std::string& seed, SignerType signer_type,
                                                 SignerSubType subtype) {
    // An empty seed is replaced by qv::random_hex(32) before the scheme sees it, so such a call
    // gives a fresh key; RSA's from_seed throws regardless.
    const std::string effective_seed = seed.empty() ? qv::random_hex(32) : seed;
    auto signer = scheme_for_type(signer_type).create();
    signer->from_seed(effective_seed, subtype);
    return signer;
}

void SignerFactory::verify_qvl_signature(const std::string& signature, const std::string& public_key,
                                         ByteView buffer, const std::string& address) {
    // The scheme comes from the address, not from the key; for RSA that scheme then also checks
    // that the key's digest equals the address.
    address_to_signer(address).verify_qvl_signature(signature, public_key, buffer, address);
}

void SignerFactory::verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                             const std::string& address) {
    address_to_signer(address).verify_qvl_signature_raw(signature, public_key, buffer, address);
}

}  // namespace zentrix
