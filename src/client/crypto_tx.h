#pragma once
// Transactions as the network signs them. The signing buffer is rebuilt byte for byte by
// the wallet server and every node from the fields they receive, so its number formats
// and quoting rules are part of the network protocol: change nothing here lightly.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace Botan {
class RSA_PrivateKey;
class RandomNumberGenerator;
}  // namespace Botan

namespace qv {

// An RSA private key, the one form in which the wallet holds RSA keys. Copies share one
// immutable key. A default-constructed RsaKey holds no key: a locked or missing key.
class RsaKey {
public:
    RsaKey() = default;

    // PEM text of a PKCS#1 ("RSA PRIVATE KEY") or unencrypted PKCS#8 ("PRIVATE KEY") key.
    // Anything else is a qv::ValueError.
    static RsaKey from_pem(std::string_view pem);
    // A new key with public exponent 65537 from the system's secure random source.
    static RsaKey generate(std::size_t bits);
    // The same, drawing every random byte from rng: a deterministic rng gives the same key
    // for as long as the library's generation procedure stays the same.
    static RsaKey generate(std::size_t bits, Botan::RandomNumberGenerator& rng);

    bool empty() const { return !key_; }

    // The operations below need a key; on an empty RsaKey they throw qv::RuntimeError.

    // PKCS#1 RSAPrivateKey in PEM: Base64 lines of 64 characters, no final line feed.
    std::string private_pem() const;
    // The canonical public key text: SubjectPublicKeyInfo in PEM, Base64 lines of 64
    // characters, no final line feed. RSA addresses hash this exact text.
    std::string public_pem() const;
    // RSASSA-PKCS1-v1_5 over the SHA-1 digest of the message. The library checks each
    // result against the public key; a damaged key fails that check with qv::RuntimeError.
    Bytes sign_sha1(ByteView message) const;
    bool verify_sha1(ByteView message, ByteView signature) const;

private:
    explicit RsaKey(std::shared_ptr<const Botan::RSA_PrivateKey> key);
    const Botan::RSA_PrivateKey& key() const;

    std::shared_ptr<const Botan::RSA_PrivateKey> key_;
};

// The six fields of a transaction that its signature covers.
struct Transaction {
    double timestamp = 0;  // seconds since the Unix epoch
    std::string address;   // sender
    std::string recipient;
    double amount = 0;  // QVL
    std::string operation;
    std::string openfield;  // the data field
};

// timestamp ("%.2f"), address, recipient, amount ("%.8f"), operation, openfield.
using FormattedTransaction = std::array<std::string, 6>;
// timestamp, address, recipient, amount, signature, public key, operation, openfield.
using SubmittedTransaction = std::array<std::string, 8>;

// Throws qv::ValueError for a timestamp or amount that is not a finite number.
FormattedTransaction format_transaction(const Transaction& tx);
// The bytes that every scheme signs: ('1700000000.50', 'S', 'R', '1.50000000', '', '').
// Texts must be valid UTF-8 (qv::ValueError otherwise).
Bytes stringify_transaction(const Transaction& tx);
// One text quoted as the signing buffer writes it, delimiters included.
std::string quote_buffer_text(std::string_view text);

// Base64 of the RSA signature of the signing buffer, or nullopt when the fresh signature
// does not verify under the same key. A key that the library itself finds damaged while
// signing is a qv::RuntimeError.
std::optional<std::string> sign_with_key(const Transaction& tx, const RsaKey& key);
// Base64 signatures through the ECDSA and ED25519 signers. The key goes through the
// signers' seed rule (a longer text is cut to 64 characters, a shorter one is expanded);
// an empty key is refused rather than replaced by a random one.
std::string sign_with_ecdsa_key(const Transaction& tx, const std::string& private_key);
std::string sign_with_ed25519_key(const Transaction& tx, const std::string& private_key);

// Signs like sign_with_key but over the timestamp in its shortest round-trip form
// (1700000000.5, not 1700000000.50), and gives the whole submitted transaction with the
// public key field as given. An empty key is a qv::RuntimeError; nullopt when the fresh
// signature does not verify.
std::optional<SubmittedTransaction> sign_rsa(const Transaction& tx, const RsaKey& key,
                                             std::string_view public_key_field);

// The signer map ("address", "private_key", "public_key", "compressed", "type", "sub_type")
// of the key; an empty text makes a new random key.
nlohmann::ordered_json ecdsa_pk_to_signer(const std::string& private_key);
nlohmann::ordered_json ed25519_pk_to_signer(const std::string& private_key);

}  // namespace qv
