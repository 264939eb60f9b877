/*
 * Signs messages with a wallet key, and seals or opens message envelopes for other wallets.
 * Encryption decodes the recipient key into one of three types and sends it to one of three
 * envelopes: RSA-OAEP with AES-128-EAX (legacy), secp256k1 ECDH with AES-256-EAX, or libsodium
 * crypto_box. Decryption strips the optional prefix and Base64-decodes the text. It then uses the
 * v2 JSON reader when the text begins with '{' and the byte-list reader otherwise. Secrets live in
 * SecretArray or in strings wiped on exit. The encrypt and decrypt entry points call ensure_sodium
 * before any libsodium randomness, including the randomness that first seeds the shared secp256k1
 * context.
 */
#include "client/crypto_messages.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <botan/aead.h>
#include <botan/data_src.h>
#include <botan/exceptn.h>
#include <botan/pem.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <sodium.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/random.h"
#include "common/secure.h"
#include "zentrix/signerfactory.h"

namespace qv {
namespace {

using nlohmann::json;

// Value of the "format" member; open_v2 refuses any envelope whose format differs.
constexpr std::string_view kV2Format = "quarvel-message-v2";
// Optional prefix that decrypt_message_with_key strips before Base64 decoding; the encrypt side
// never adds it.
constexpr std::string_view kEnvelopePrefix = "enc=bmsg=";
// Both sizes match what eax_encrypt splits off and what eax_decrypt demands, so a tag of any other
// length is refused before AES runs.
constexpr std::size_t kEaxNonceSize = 16;
constexpr std::size_t kEaxTagSize = 16;
// The legacy writer always uses AES-128; open_legacy still accepts 24- and 32-byte keys from other
// writers.
constexpr std::size_t kLegacyAesKeySize = 16;
// RSAES-OAEP with SHA-1 and MGF1 with SHA-1, empty label.
constexpr const char* kOaepSha1 = "OAEP(SHA-1)";

// One message for every authentication failure (bad tag, short box, wrong key), so callers cannot
// tell these causes apart.
const char* const kAuthFailed = "Message authentication failed";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips ASCII whitespace from both ends without copying; returns an empty view for all-space
// input.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_hex_of_length(std::string_view s, std::size_t length) { return s.size() == length && is_hex(s); }

// Decodes hexadecimal text straight into wiped storage.
template <std::size_t N>
void secret_from_hex(std::string_view hex, SecretArray<N>& out, const char* error) {
    // The length is checked before sodium_hex2bin runs, so odd or short text never leaves out
    // partly filled; for N = 32 exactly 64 hex digits are required.
    std::size_t length = 0;
    if (!is_hex_of_length(hex, 2 * N) ||
        sodium_hex2bin(out.data(), N, hex.data(), hex.size(), nullptr, &length, nullptr) != 0 || length != N)
        throw ValueError(error);
}

// A server's way of saying "none": null, false, 0, or an empty text, list or object.
bool is_empty_value(const json& value) {
    // Numbers other than zero, and any type not listed, count as present.
    switch (value.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean: return !value.get<bool>();
        case json::value_t::string: return value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return value.empty();
        default: return value.is_number() && value == 0;
    }
}

// ---- the wallet's key --------------------------------------------------------------------

const RsaKey& rsa_key_of(const MessageKey& key) {
    // The variant must hold an RsaKey; a hexadecimal string key here is refused rather than
    // converted.
    if (const RsaKey* rsa = std::get_if<RsaKey>(&key)) return *rsa;
    throw ValueError("This message needs an RSA private key");
}

// The opposite check: only the string alternative is accepted, so an RsaKey given for an ECDSA or
// ED25519 envelope is refused.
const std::string& text_key_of(const MessageKey& key) {
    if (const std::string* text = std::get_if<std::string>(&key)) return *text;
    throw ValueError("This message needs an ECDSA or ED25519 private key, not an RSA key");
}

// ---- AES in EAX mode ---------------------------------------------------------------------

struct Sealed {
    // The ciphertext has the plaintext's length; the tag is always kEaxTagSize bytes.
    Bytes ciphertext;
    Bytes tag;
};

// 16 bytes gives "AES-128/EAX" and 32 gives "AES-256/EAX"; the name follows the key length.
std::string eax_name(std::size_t key_size) { return "AES-" + std::to_string(key_size * 8) + "/EAX"; }

// The nonce may be any length EAX accepts, but every writer here passes 16 random bytes.
Sealed eax_encrypt(const std::uint8_t* key, std::size_t key_size, ByteView nonce, ByteView data) {
    auto mode = Botan::AEAD_Mode::create_or_throw(eax_name(key_size), Botan::ENCRYPTION);
    mode->set_key(key, key_size);
    mode->start(nonce.data(), nonce.size());
    Botan::secure_vector<std::uint8_t> buffer(data.begin(), data.end());
    // finish appends the 16-byte tag after the ciphertext in the same buffer, so the last
    // kEaxTagSize bytes are split off as the tag.
    mode->finish(buffer);
    const auto split = buffer.end() - static_cast<std::ptrdiff_t>(kEaxTagSize);
    return {Bytes(buffer.begin(), split), Bytes(split, buffer.end())};
}

// Reverses eax_encrypt: the library expects the tag at the end of its input, so it is appended to
// the ciphertext before finish.
Bytes eax_decrypt(const std::uint8_t* key, std::size_t key_size, ByteView nonce, ByteView ciphertext,
                  ByteView tag) {
    // an empty nonce or a short tag never comes from an honest writer
    if (nonce.empty() || tag.size() != kEaxTagSize) throw ValueError(kAuthFailed);
    // The key length picks the AES variant, so a 24-byte legacy key runs AES-192.
    auto mode = Botan::AEAD_Mode::create_or_throw(eax_name(key_size), Botan::DECRYPTION);
    mode->set_key(key, key_size);
    mode->start(nonce.data(), nonce.size());
    Botan::secure_vector<std::uint8_t> buffer(ciphertext.begin(), ciphertext.end());
    buffer.insert(buffer.end(), tag.begin(), tag.end());
    try {
        // Verifies the tag and decrypts in one step; on success the tag bytes are removed and only
        // plaintext remains.
        mode->finish(buffer);
    } catch (const Botan::Invalid_Authentication_Tag&) {
        // Tag failures become the shared authentication message; other library exceptions are not
        // converted here.
        throw ValueError(kAuthFailed);
    }
    return Bytes(buffer.begin(), buffer.end());
}

// ---- RSA ---------------------------------------------------------------------------------

std::unique_ptr<Botan::Public_Key> load_rsa_public_key(std::string_view pem) {
    // Accepts only an X.509 SubjectPublicKeyInfo PEM holding RSA. A parse error and a valid key of
    // another algorithm end in the same error.
    try {
        Botan::DataSource_Memory source(as_bytes(pem).data(), pem.size());
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        // A parsed key that is not RSA falls through to the throw, and the unique_ptr frees it.
        if (dynamic_cast<const Botan::RSA_PublicKey*>(key.get()) != nullptr) return key;
    } catch (const Botan::Exception&) {
        // reported below
    }
    throw ValueError("Invalid RSA public key");
}

// SHA-1 OAEP fits at most the modulus size minus 42 bytes, for example 214 bytes for a 2048-bit
// key; the 16-byte AES key fits easily.
Bytes rsa_oaep_encrypt(const Botan::Public_Key& key, const std::uint8_t* data, std::size_t size) {
    try {
        // Library failures, such as a key too small for OAEP, are reported together with the
        // library's message.
        Botan::PK_Encryptor_EME encryptor(key, Botan::system_rng(), kOaepSha1);
        return encryptor.encrypt(data, size, Botan::system_rng());
    } catch (const Botan::Exception& e) {
        throw ValueError(std::string("Cannot encrypt to this RSA key: ") + e.what());
    }
}

// RsaKey offers signing only; OAEP needs the library's own key object, rebuilt from the
// key's PKCS#1 text (which is wiped at once).
Botan::secure_vector<std::uint8_t> rsa_oaep_decrypt(const RsaKey& key, ByteView ciphertext) {
    // The PKCS#1 text holds the private exponent; WipeOnExit clears it on every exit, including
    // the throws below.
    std::string pem = key.private_pem();
    const WipeOnExit wipe_pem(pem);
    try {
        Botan::DataSource_Memory source(as_bytes(pem).data(), pem.size());
        std::string label;
        // The PEM label is read but not checked; the body is parsed as a PKCS#1 RSAPrivateKey,
        // which is what private_pem writes.
        const Botan::secure_vector<std::uint8_t> der = Botan::PEM_Code::decode(source, label);
        const Botan::RSA_PrivateKey rsa(
            Botan::AlgorithmIdentifier("RSA", Botan::AlgorithmIdentifier::USE_NULL_PARAM), der);
        Botan::PK_Decryptor_EME decryptor(rsa, Botan::system_rng(), kOaepSha1);
        // Returns the decrypted key in secure_vector, so the recovered AES key is wiped when
        // open_legacy's copy goes away.
        return decryptor.decrypt(ciphertext.data(), ciphertext.size());
    } catch (const Botan::Exception&) {
        // Wrong key, damaged ciphertext and unreadable PEM all give one message.
        throw ValueError("Cannot decrypt the message key with this RSA key");
    }
}

// ---- secp256k1 ---------------------------------------------------------------------------

// One context for the process; after randomisation it is only read, from any thread.
const secp256k1_context* secp_context() {
    // Built once under the function-local static guard; a throw leaves it unbuilt, so the next
    // call tries again.
    static secp256k1_context* const context = [] {
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        SecretArray<32> seed;
        // libsodium randomness: the callers have already run ensure_sodium before the first call
        // reaches here.
        randombytes_buf(seed.data(), seed.size());
        if (secp256k1_context_randomize(ctx, seed.data()) != 1) {
            secp256k1_context_destroy(ctx);
            throw RuntimeError("Cannot set up secp256k1");
        }
        return ctx;
    }();
    return context;
}

// Accepts the 33-byte compressed or 65-byte uncompressed form; anything else, or a point off the
// curve, throws with the caller's message.
secp256k1_pubkey parse_secp_point(ByteView bytes, const char* error) {
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(secp_context(), &point, bytes.data(), bytes.size()) != 1) throw ValueError(error);
    return point;
}

// SHA-256 of the compressed shared point: libsecp256k1's default ECDH hash.
void ecdh(const secp256k1_pubkey& point, const SecretArray<32>& secret, SecretArray<32>& shared) {
    // secp256k1_ecdh fails when the scalar is zero or not below the curve order, which is reported
    // as a bad private key.
    if (secp256k1_ecdh(secp_context(), shared.data(), &point, secret.data(), nullptr, nullptr) != 1)
        throw ValueError("Invalid ECDSA private key");
}

// ---- envelopes ---------------------------------------------------------------------------

std::string legacy_envelope(std::string_view recipient_pem, ByteView data) {
    // The recipient key is loaded first, so a bad PEM fails before any randomness is drawn.
    const auto recipient = load_rsa_public_key(recipient_pem);
    SecretArray<kLegacyAesKeySize> aes_key;
    randombytes_buf(aes_key.data(), aes_key.size());
    const Bytes nonce = random_bytes(kEaxNonceSize);
    const Sealed sealed = eax_encrypt(aes_key.data(), aes_key.size(), nonce, data);
    // The AES key is sealed to the recipient with OAEP only after the message is encrypted; it
    // never leaves this function unencrypted.
    const Bytes encrypted_key = rsa_oaep_encrypt(*recipient, aes_key.data(), aes_key.size());
    // Item order is the wire layout that open_legacy reads back by index: nonce, tag, ciphertext,
    // encrypted key.
    const std::string list = write_byte_list({nonce, sealed.tag, sealed.ciphertext, encrypted_key});
    return b64encode(as_bytes(list));
}

// tag is a pointer because only ECDSA envelopes carry one; crypto_box keeps its authenticator
// inside the ciphertext.
std::string v2_envelope(std::string_view scheme, ByteView ephemeral_public_key, ByteView nonce, const Bytes* tag,
                        ByteView ciphertext) {
    // ordered_json keeps insertion order, so the members come out in the documented layout order.
    nlohmann::ordered_json envelope;
    envelope["format"] = std::string(kV2Format);
    envelope["scheme"] = scheme;
    envelope["ephemeral_public_key"] = b64encode(ephemeral_public_key);
    envelope["nonce"] = b64encode(nonce);
    if (tag != nullptr) envelope["tag"] = b64encode(*tag);
    envelope["ciphertext"] = b64encode(ciphertext);
    return b64encode(as_bytes(json_dumps(envelope)));
}

// Ephemeral-static ECDH: each call makes a fresh secp256k1 key. The envelope carries its 33-byte
// compressed public half, and the SHA-256 shared secret becomes the AES-256 key.
std::string ecdsa_envelope(ByteView recipient_key, ByteView data) {
    const secp256k1_pubkey recipient = parse_secp_point(recipient_key, "Invalid ECDSA public key");
    SecretArray<32> ephemeral_secret;
    // Random 32 bytes are redrawn until they form a valid scalar, nonzero and below the curve
    // order.
    do {
        randombytes_buf(ephemeral_secret.data(), ephemeral_secret.size());
    } while (secp256k1_ec_seckey_verify(secp_context(), ephemeral_secret.data()) != 1);
    secp256k1_pubkey ephemeral;
    if (secp256k1_ec_pubkey_create(secp_context(), &ephemeral, ephemeral_secret.data()) != 1)
        throw RuntimeError("Cannot make a one-time secp256k1 key");
    std::array<std::uint8_t, 33> ephemeral_bytes{};
    std::size_t length = ephemeral_bytes.size();
    // Compressed serialisation always writes 33 bytes, so length needs no check afterwards.
    secp256k1_ec_pubkey_serialize(secp_context(), ephemeral_bytes.data(), &length, &ephemeral,
                                  SECP256K1_EC_COMPRESSED);

    SecretArray<32> shared;
    ecdh(recipient, ephemeral_secret, shared);
    const Bytes nonce = random_bytes(kEaxNonceSize);
    const Sealed sealed = eax_encrypt(shared.data(), shared.size(), nonce, data);
    // shared is 32 bytes, so the message is sealed with AES-256-EAX.
    return v2_envelope("ECDSA", ephemeral_bytes, nonce, &sealed.tag, sealed.ciphertext);
}

std::string ed25519_envelope(ByteView recipient_key, ByteView data) {
    // The recipient's 32-byte ED25519 key is converted to X25519. The conversion fails for
    // encodings that are not valid curve points, and that is reported as a bad key.
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> recipient{};
    if (recipient_key.size() != crypto_sign_PUBLICKEYBYTES ||
        crypto_sign_ed25519_pk_to_curve25519(recipient.data(), recipient_key.data()) != 0)
        throw ValueError("Invalid ED25519 public key");
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> ephemeral{};
    SecretArray<crypto_box_SECRETKEYBYTES> ephemeral_secret;
    // A fresh X25519 key pair per call; only its public half travels, in "ephemeral_public_key".
    crypto_box_keypair(ephemeral.data(), ephemeral_secret.data());
    const Bytes nonce = random_bytes(crypto_box_NONCEBYTES);
    // crypto_box_easy writes the MAC followed by the ciphertext, so the box is MACBYTES longer
    // than the message.
    Bytes box(crypto_box_MACBYTES + data.size());
    if (crypto_box_easy(box.data(), data.data(), data.size(), nonce.data(), recipient.data(),
                        ephemeral_secret.data()) != 0)
        throw ValueError("Invalid ED25519 public key");
    return v2_envelope("ED25519", ephemeral, nonce, nullptr, box);
}

// A v2 member, Base64-decoded; every member is read before any key is used.
Bytes member(const json& envelope, const char* name) {
    // Missing, non-string and non-Base64 members each give an error that names the member.
    const auto it = envelope.find(name);
    if (it == envelope.end()) throw ValueError(std::string("Encrypted message has no \"") + name + "\"");
    if (!it->is_string()) throw ValueError(std::string("Encrypted message \"") + name + "\" is not text");
    try {
        return b64decode(it->get_ref<const std::string&>());
    } catch (const ValueError& e) {
        throw ValueError(std::string("Encrypted message \"") + name + "\" is not Base64: " + e.what());
    }
}

Bytes open_ecdsa(const json& envelope, const MessageKey& key) {
    // All four members are decoded before the private key text is parsed, so a malformed envelope
    // is reported without touching key material.
    const Bytes ephemeral = member(envelope, "ephemeral_public_key");
    const Bytes nonce = member(envelope, "nonce");
    const Bytes tag = member(envelope, "tag");
    const Bytes ciphertext = member(envelope, "ciphertext");

    SecretArray<32> secret;
    // The ECDSA key text must be exactly 64 hex digits, giving the 32-byte scalar.
    secret_from_hex(text_key_of(key), secret, "Invalid ECDSA private key");
    const secp256k1_pubkey point = parse_secp_point(ephemeral, "Invalid ephemeral public key");
    SecretArray<32> shared;
    ecdh(point, secret, shared);
    // The ECDH result is the AES-256 key; the nonce and tag come from the envelope as written.
    return eax_decrypt(shared.data(), shared.size(), nonce, ciphertext, tag);
}

Bytes open_ed25519(const json& envelope, const MessageKey& key) {
    const Bytes ephemeral = member(envelope, "ephemeral_public_key");
    const Bytes nonce = member(envelope, "nonce");
    const Bytes box = member(envelope, "ciphertext");
    // crypto_box_open_easy reads fixed-size key and nonce buffers, so their lengths are checked
    // before any call.
    if (ephemeral.size() != crypto_box_PUBLICKEYBYTES) throw ValueError("Invalid ephemeral public key");
    if (nonce.size() != crypto_box_NONCEBYTES) throw ValueError("Invalid nonce length");
    // A box shorter than its MAC cannot hold a message; it is treated as forged, and the check
    // also keeps the size subtraction below from wrapping.
    if (box.size() < crypto_box_MACBYTES) throw ValueError(kAuthFailed);

    // A 64-digit seed is expanded to the 128-digit seed-plus-public form that
    // crypto_sign_ed25519_sk_to_curve25519 expects.
    std::string full_key = _normalize_ed25519_private_key(text_key_of(key));
    const WipeOnExit wipe_full_key(full_key);
    SecretArray<crypto_sign_SECRETKEYBYTES> ed_secret;
    secret_from_hex(full_key, ed_secret, "Invalid ED25519 private key");
    SecretArray<crypto_box_SECRETKEYBYTES> secret;
    crypto_sign_ed25519_sk_to_curve25519(secret.data(), ed_secret.data());

    // The plaintext is exactly the box minus its MAC; an empty message gives an empty result.
    Bytes plain(box.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy(plain.data(), box.data(), box.size(), nonce.data(), ephemeral.data(), secret.data()) !=
        0)
        throw ValueError(kAuthFailed);
    return plain;
}

Bytes open_v2(std::string_view text, const MessageKey& key) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so gets
    // the error below.
    const json envelope = json::parse(text, nullptr, false);
    if (!envelope.is_object()) throw ValueError("Encrypted message is not a JSON object");
    const auto format = envelope.find("format");
    if (format == envelope.end() || !format->is_string() || format->get_ref<const std::string&>() != kV2Format)
        throw ValueError("Unsupported encrypted message format");
    const auto scheme = envelope.find("scheme");
    if (scheme == envelope.end()) throw ValueError("Encrypted message has no \"scheme\"");
    // Comparison against a JSON string: a scheme of any other JSON type never matches and reaches
    // the unsupported error.
    if (*scheme == "ECDSA") return open_ecdsa(envelope, key);
    if (*scheme == "ED25519") return open_ed25519(envelope, key);
    // Non-string schemes are shown as their JSON text, for example 5 or null.
    const std::string name = scheme->is_string() ? scheme->get<std::string>() : scheme->dump();
    throw ValueError("Unsupported encrypted message scheme " + name);
}

Bytes open_legacy(std::string_view text, const MessageKey& key) {
    // The reader only checks the notation; the count of four is enforced here.
    const std::vector<Bytes> items = read_byte_list(text);
    if (items.size() != 4) throw ValueError("Encrypted message must hold 4 byte strings");
    const Bytes& nonce = items[0];
    const Bytes& tag = items[1];
    const Bytes& ciphertext = items[2];
    const Bytes& encrypted_key = items[3];

    // The RSA key is needed only at this point; a string key throws in rsa_key_of.
    const Botan::secure_vector<std::uint8_t> aes_key = rsa_oaep_decrypt(rsa_key_of(key), encrypted_key);
    // other writers may have used any AES key size; this one writes 16 bytes
    if (aes_key.size() != 16 && aes_key.size() != 24 && aes_key.size() != 32)
        throw ValueError("Invalid message key length");
    // Argument order differs from the list order: the tag was second in the list and goes last
    // here.
    return eax_decrypt(aes_key.data(), aes_key.size(), nonce, ciphertext, tag);
}

// ---- the byte list -----------------------------------------------------------------------

void append_byte_literal(std::string& out, ByteView bytes) {
    // Picks the delimiter that avoids escaping: bytes with ' but no " use ", and all other bytes
    // use '. For example, it's becomes b"it's".
    const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
    const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
    const char quote = has_single && !has_double ? '"' : '\'';
    out += 'b';
    out += quote;
    for (const std::uint8_t b : bytes) {
        // Only backslash and the chosen delimiter need a backslash, so the other quote character
        // passes through raw.
        if (b == '\\' || b == quote) {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7f) {
            // Exactly fits a backslash, x, two hex digits and the terminating NUL.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", b);
            out += escape;
        } else {
            out += static_cast<char>(b);
        }
    }
    out += quote;
}

// Returns -1 for any non-hex character, which escape turns into a parse failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Reads the notation that write_byte_list writes, and the other spellings of the same
// bytes that a hand-written or foreign list may use.
class ByteListReader {
public:
    explicit ByteListReader(std::string_view text) : text_(text) {}

    // An optional leading and trailing space is allowed; a [ must close with ] and a ( with ).
    // Empty lists and a comma before the closer are accepted, and any text after the closer fails.
    std::vector<Bytes> read() {
        skip_space();
        const char open = take();
        if (open != '[' && open != '(') fail();
        const char close = open == '[' ? ']' : ')';
        std::vector<Bytes> items;
        skip_space();
        // At the end of text peek gives NUL, which never equals the closer, so literal's take
        // reports the truncation.
        while (peek() != close) {
            items.push_back(literal());
            skip_space();
            if (peek() == ',') {
                ++pos_;
                skip_space();
            } else if (peek() != close) {
                fail();
            }
        }
        // Steps over the closing bracket that the loop stopped on.
        ++pos_;
        skip_space();
        if (pos_ != text_.size()) fail();
        return items;
    }

private:
    // Reports pos_, the index of the next unread character; for an unterminated literal that is
    // the text's length.
    [[noreturn]] void fail() const {
        throw ValueError("Malformed byte list at position " + std::to_string(pos_));
    }
    // NUL stands for end of text and never matches a delimiter or separator.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    char take() {
        if (pos_ >= text_.size()) fail();
        return text_[pos_++];
    }
    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    Bytes literal() {
        const char prefix = take();
        if (prefix != 'b' && prefix != 'B') fail();
        const char quote = take();
        if (quote != '\'' && quote != '"') fail();
        Bytes out;
        // Runs until the same quote character that opened the literal; the other quote is an
        // ordinary byte inside it.
        for (char c = take(); c != quote; c = take()) {
            if (c == '\\') {
                escape(out);
            } else {
                raw(c);
                out.push_back(static_cast<std::uint8_t>(c));
            }
        }
        return out;
    }

    // Characters that may stand for themselves: printable ASCII and tab; a bare line
    // break would end the literal unterminated.
    void raw(char c) {
        const auto u = static_cast<unsigned char>(c);
        // Steps back so the error position points at the offending character rather than past it.
        if (u == 0 || u >= 0x80 || c == '\n' || c == '\r') {
            --pos_;
            fail();
        }
    }

    // Called after the backslash is consumed; appends the bytes that the escape stands for.
    void escape(Bytes& out) {
        const char c = take();
        switch (c) {
            case '\\': out.push_back('\\'); return;
            case '\'': out.push_back('\''); return;
            case '"': out.push_back('"'); return;
            case 'a': out.push_back(0x07); return;
            case 'b': out.push_back(0x08); return;
            case 'f': out.push_back(0x0c); return;
            case 'n': out.push_back(0x0a); return;
            case 'r': out.push_back(0x0d); return;
            case 't': out.push_back(0x09); return;
            case 'v': out.push_back(0x0b); return;
            // A backslash before a line break removes both; CR LF counts as one break.
            case '\n': return;  // a continued line
            case '\r':
                if (peek() == '\n') ++pos_;
                return;
            case 'x': {
                // Exactly two hex digits are required, so \x4' fails rather than reading one
                // digit.
                const int high = hex_digit(take());
                const int low = hex_digit(take());
                if (high < 0 || low < 0) fail();
                out.push_back(static_cast<std::uint8_t>(high * 16 + low));
                return;
            }
            default:
                break;
        }
        // One to three octal digits: \101 gives 0x41 and \7 gives 0x07; \777 would be 511 and
        // fails.
        if (is_octal(c)) {
            int value = c - '0';
            for (int i = 0; i < 2 && is_octal(peek()); ++i) value = value * 8 + (take() - '0');
            if (value > 0xff) fail();
            out.push_back(static_cast<std::uint8_t>(value));
            return;
        }
        // an unknown escape stands for itself, backslash included
        raw(c);
        out.push_back('\\');
        out.push_back(static_cast<std::uint8_t>(c));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// ---- public operations -------------------------------------------------------------------

std::string b64encode(ByteView data) { return base64_encode(data); }

// Characters outside the alphabet are dropped first, so "QUJD\nRA==" decodes as "QUJDRA==";
// padding errors are left to base64_decode.
Bytes b64decode(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '+' || c == '/' || c == '=';
        if (in_alphabet) kept += c;
    }
    return base64_decode(kept);
}

// For example, items {0x00, 'a'} and {} give "[b'\x00a', b'']"; no items give "[]".
std::string write_byte_list(const std::vector<Bytes>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        append_byte_literal(out, items[i]);
    }
    out += ']';
    return out;
}

std::vector<Bytes> read_byte_list(std::string_view text) { return ByteListReader(text).read(); }

// Check order matters: hex digits are also Base64 characters, so the hex forms are tried first.
// For example, 64 hex digits become a 32-byte ED25519 key, and 66 starting with 02 or 03 a 33-byte
// ECDSA key.
RecipientKey _decode_raw_public_key(const json& public_key) {
    if (is_empty_value(public_key)) throw ValueError("Recipient public key not found");

    // Non-string JSON is tried through its serialised text, so a bare number goes through the same
    // tests.
    const std::string original = public_key.is_string() ? public_key.get<std::string>() : public_key.dump();
    const std::string_view text = trim(original);
    if (text.find("BEGIN PUBLIC KEY") != std::string_view::npos) return {"RSA", to_bytes(text)};
    if (is_hex_of_length(text, 66) && (text.starts_with("02") || text.starts_with("03")))
        return {"ECDSA", hex_decode(text)};
    if (is_hex_of_length(text, 64)) return {"ED25519", hex_decode(text)};

    Bytes raw;
    try {
        raw = b64decode(text);
    } catch (const ValueError&) {
        throw ValueError("Unsupported public key encoding");
    }
    const std::string decoded = to_string(raw);
    // A Base64 PEM is kept as its decoded text; the UTF-8 check comes before the marker search.
    if (is_valid_utf8(decoded) && decoded.find("BEGIN PUBLIC KEY") != std::string::npos) return {"RSA", raw};
    if (raw.size() == 33 && (raw[0] == 2 || raw[0] == 3)) return {"ECDSA", raw};
    // Any other 32-byte Base64 payload is taken as ED25519 without checking that it is a valid
    // point; ed25519_envelope checks that later.
    if (raw.size() == 32) return {"ED25519", raw};
    throw ValueError("Unknown public key format");
}

std::string _normalize_ed25519_private_key(std::string_view key) {
    // A 128-character key is passed through after a length check alone; its hex is checked when it
    // is decoded later.
    if (key.size() == 128) return std::string(key);
    if (key.size() != 64) throw ValueError("Invalid ED25519 private key length");
    ensure_sodium();
    SecretArray<crypto_sign_SEEDBYTES> seed;
    secret_from_hex(key, seed, "Invalid ED25519 private key");
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    SecretArray<crypto_sign_SECRETKEYBYTES> secret;
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    // libsodium's secret key is the seed followed by the public key: the form asked for
    std::string out(2 * secret.size() + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), secret.data(), secret.size());
    out.pop_back();
    return out;
}

std::optional<std::string> sign_message_with_key(std::string_view message, const MessageKey& key,
                                                 std::string_view key_type) {
    const ByteView data = as_bytes(message);
    // The RSA path signs with SHA-1 PKCS#1 v1.5 and checks the result against the same key before
    // encoding it in Base64.
    if (key_type == "RSA") {
        const RsaKey& rsa = rsa_key_of(key);
        const Bytes signature = rsa.sign_sha1(data);
        if (!rsa.verify_sha1(data, signature)) return std::nullopt;
        return b64encode(signature);
    }
    if (key_type == "ECDSA" || key_type == "ED25519") {
        const std::string& text = text_key_of(key);
        // the factory would replace an empty seed by a random key: a signature by nobody
        if (text.empty()) throw ValueError("No private key to sign with");
        const auto type = key_type == "ECDSA" ? zentrix::SignerType::ECDSA : zentrix::SignerType::ED25519;
        const auto signer = zentrix::SignerFactory::from_seed(text, type, zentrix::SignerSubType::MAINNET_REGULAR);
        // The signer's own network form is returned as it is, without re-encoding.
        return signer->sign_buffer_for_qvl(data);
    }
    throw ValueError("Unsupported key type " + std::string(key_type));
}

std::string encrypt_message_with_pubkey(std::string_view message, const json& public_key) {
    // Any JSON the decoder refuses throws before the message is checked.
    const RecipientKey recipient = _decode_raw_public_key(public_key);
    // the reader could not turn other bytes back into text
    if (!is_valid_utf8(message)) throw ValueError("Message is not valid UTF-8 text");
    // Must come before any envelope is built: libsodium supplies the nonces, ephemeral keys and
    // secp256k1 context seed.
    ensure_sodium();
    const ByteView data = as_bytes(message);
    if (recipient.type == "RSA") return legacy_envelope(to_string(recipient.key), data);
    if (recipient.type == "ECDSA") return ecdsa_envelope(recipient.key, data);
    // _decode_raw_public_key returns only three types, so what is neither RSA nor ECDSA here is
    // ED25519.
    return ed25519_envelope(recipient.key, data);
}

std::string decrypt_message_with_key(std::string_view envelope, const MessageKey& key,
                                     std::string_view /*key_type: the envelope names the scheme*/) {
    // The prefix is optional; an envelope without it is decoded as it is.
    if (envelope.starts_with(kEnvelopePrefix)) envelope.remove_prefix(kEnvelopePrefix.size());
    std::string text;
    try {
        text = to_string(b64decode(envelope));
    } catch (const ValueError& e) {
        throw ValueError(std::string("Encrypted message is not Base64: ") + e.what());
    }
    // Both envelope kinds are text, JSON or the list notation, so other bytes are refused before
    // any key is used.
    if (!is_valid_utf8(text)) throw ValueError("Encrypted message is not text");
    ensure_sodium();
    // Only v2 JSON starts with '{'; the list text starts with '[' or '(', possibly after spaces,
    // so it goes to the legacy reader.
    const Bytes plain = text.starts_with('{') ? open_v2(text, key) : open_legacy(text, key);
    std::string message = to_string(plain);
    // Plaintext must be UTF-8 because the encrypt side only seals valid UTF-8.
    if (!is_valid_utf8(message)) throw ValueError("Decrypted message is not valid UTF-8 text");
    return message;
}

}  // namespace qv
