#pragma once
// Message signatures and message envelopes. Envelopes travel between wallets, so their
// layout is a network format shared with every other reader and writer:
//
//  - legacy (RSA recipients): Base64 of the list text
//      [b'<nonce>', b'<tag>', b'<ciphertext>', b'<encrypted key>']
//    holding a 16-byte EAX nonce, the 16-byte EAX tag, the AES-128-EAX ciphertext of the
//    message and the AES key encrypted with RSAES-OAEP (SHA-1, MGF1 with SHA-1);
//  - v2 (ECDSA and ED25519 recipients): Base64 of one line of JSON
//      {"format": "quarvel-message-v2", "scheme": ..., "ephemeral_public_key": ...,
//       "nonce": ..., "tag": ... (ECDSA only), "ciphertext": ...}
//    ECDSA: secp256k1 ECDH (SHA-256 of the compressed shared point) and AES-256-EAX;
//    ED25519: crypto_box (X25519, XSalsa20-Poly1305) to the recipient's key converted to
//    X25519, "ciphertext" being the authenticator followed by the ciphertext.
//
// Every function is stateless and thread-safe. Failures are qv::ValueError.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/crypto_tx.h"
#include "common/bytes.h"

namespace qv {

// A key for the message functions: an RsaKey for RSA addresses; the private key
// (ECDSA) or seed (ED25519) as hexadecimal text for the others.
using MessageKey = std::variant<RsaKey, std::string>;

// Key types: "RSA", "ECDSA", "ED25519".
//
// RSA: Base64 of the RSASSA-PKCS1-v1_5 SHA-1 signature of the message's bytes, or
// nullopt when the fresh signature does not verify under the same key. ECDSA and ED25519:
// the network form of the signature by the signer made from the key text. An empty key
// text is refused. Other types: "Unsupported key type {type}".
std::optional<std::string> sign_message_with_key(std::string_view message, const MessageKey& key,
                                                 std::string_view key_type = "RSA");

// The envelope of a UTF-8 message for the owner of public_key, given in any form that
// _decode_raw_public_key accepts. Each call uses a fresh one-time key and nonce.
std::string encrypt_message_with_pubkey(std::string_view message, const nlohmann::json& public_key);

// The message inside an envelope made for the wallet's key; an optional "enc=bmsg="
// prefix and line breaks in the Base64 are accepted. The envelope decides the scheme:
// key_type is accepted for the callers' uniform signature and not consulted.
std::string decrypt_message_with_key(std::string_view envelope, const MessageKey& key,
                                     std::string_view key_type = "RSA");

// A recipient's public key as the wallet server returns it (normally a JSON string):
// PEM text, hexadecimal (66 characters beginning with 02 or 03: ECDSA; 64: ED25519) or
// Base64 of either form.
struct RecipientKey {
    std::string type;  // "RSA", "ECDSA" or "ED25519"
    Bytes key;         // RSA: the PEM text; otherwise the raw key (33 or 32 bytes)
};
RecipientKey _decode_raw_public_key(const nlohmann::json& public_key);

// An ED25519 private key as 128 hexadecimal characters (seed and public key): 128
// characters are returned unchanged, a 64-character seed gets its public key appended.
std::string _normalize_ed25519_private_key(std::string_view key);

// Base64 of the envelopes: standard alphabet with padding and no line breaks. Decoding
// skips every character outside the alphabet (line breaks, spaces) and then requires
// correct padding.
std::string b64encode(ByteView data);
Bytes b64decode(std::string_view text);

// The list text of the legacy envelope: byte literals such as b'ab\x00' in square
// brackets, separated by ", ". A literal is delimited by ' unless its bytes hold a '
// and no ", then by ".
std::string write_byte_list(const std::vector<Bytes>& items);
// Reads a list or tuple of byte literals in that notation (either delimiter, prefix b or
// B, the usual backslash escapes, an optional trailing comma).
std::vector<Bytes> read_byte_list(std::string_view text);

}  // namespace qv
