/*
 * Holds an RSA private key for SHA-1 PKCS#1 v1.5 signatures and builds the text that transactions
 * are signed over. A transaction's six fields become texts, with a fixed-decimal timestamp and
 * amount. Each text is quoted with a chosen delimiter and backslash escapes, and all are joined
 * into one parenthesised tuple. Its UTF-8 bytes are signed by RsaKey or by a zentrix signer made
 * from a hexadecimal key. RSA signatures are checked against the same key and dropped as nullopt
 * when they fail. sign_rsa formats the timestamp with float_repr instead of two decimals and
 * returns the fields ready to submit.
 */
#include "client/crypto_tx.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <botan/data_src.h>
#include <botan/exceptn.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>

#include "client/unicode_printable.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "zentrix/signerfactory.h"

namespace qv {

// ---- RsaKey ----------------------------------------------------------------------------

namespace {

// Line width of the base64 body in the PEM texts that RsaKey writes.
constexpr std::size_t kPemWidth = 64;
// Public exponent of every key that generate creates.
constexpr std::size_t kRsaExponent = 65537;
// RSASSA-PKCS1-v1_5 with SHA-1, the transaction and message signature of RSA addresses.
constexpr const char* kRsaSha1 = "EMSA3(SHA-1)";

// The library ends PEM text with a line feed; the wallet's texts end at the last hyphen.
template <typename Der>
std::string pem_without_final_newline(const Der& der, const std::string& label) {
    // PEM_Code::encode writes header, 64-column body and footer; only one trailing line feed is
    // removed.
    std::string pem = Botan::PEM_Code::encode(der, label, kPemWidth);
    if (!pem.empty() && pem.back() == '\n') pem.pop_back();
    return pem;
}

// Accepts PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY") text. A PKCS#8 key of another
// algorithm, and any other label, fall through to the error that names the label.
std::shared_ptr<const Botan::RSA_PrivateKey> load_rsa_pem(std::string_view pem) {
    Botan::DataSource_Memory source(as_bytes(pem).data(), pem.size());
    std::string label;
    const auto der = Botan::PEM_Code::decode(source, label);
    if (label == "RSA PRIVATE KEY") {
        return std::make_shared<Botan::RSA_PrivateKey>(
            Botan::AlgorithmIdentifier("RSA", Botan::AlgorithmIdentifier::USE_NULL_PARAM), der);
    }
    if (label == "PRIVATE KEY") {
        Botan::DataSource_Memory der_source(der);
        const std::shared_ptr<const Botan::Private_Key> key = Botan::PKCS8::load_key(der_source);
        if (auto rsa = std::dynamic_pointer_cast<const Botan::RSA_PrivateKey>(key)) return rsa;
    }
    throw ValueError("Not an RSA private key: PEM label '" + label + "'");
}

}  // namespace

// key_ is shared and const, so copies of an RsaKey share one key object.
RsaKey::RsaKey(std::shared_ptr<const Botan::RSA_PrivateKey> key) : key_(std::move(key)) {}

RsaKey RsaKey::from_pem(std::string_view pem) {
    try {
        // Library parse errors are wrapped with their message; the label error from load_rsa_pem
        // is already a ValueError and passes through.
        return RsaKey(load_rsa_pem(pem));
    } catch (const Botan::Exception& e) {
        throw ValueError(std::string("Cannot read the RSA private key: ") + e.what());
    }
}

// Uses the system RNG; the overload below lets a caller supply its own generator.
RsaKey RsaKey::generate(std::size_t bits) { return generate(bits, Botan::system_rng()); }

RsaKey RsaKey::generate(std::size_t bits, Botan::RandomNumberGenerator& rng) {
    return RsaKey(std::make_shared<Botan::RSA_PrivateKey>(rng, bits, kRsaExponent));
}

const Botan::RSA_PrivateKey& RsaKey::key() const {
    // Every use of the key goes through here, so an RsaKey with no loaded key throws instead of
    // dereferencing null.
    if (!key_) throw RuntimeError("No RSA private key is loaded");
    return *key_;
}

// Written as PKCS#1 text, which rsa_oaep_decrypt in the message code parses back as an
// RSAPrivateKey.
std::string RsaKey::private_pem() const {
    // private_key_bits() of an RSA key is the PKCS#1 RSAPrivateKey structure.
    return pem_without_final_newline(key().private_key_bits(), "RSA PRIVATE KEY");
}

std::string RsaKey::public_pem() const {
    return pem_without_final_newline(key().subject_public_key(), "PUBLIC KEY");
}

// Throws through key() when no key is loaded; otherwise it returns the raw signature bytes, as
// long as the modulus.
Bytes RsaKey::sign_sha1(ByteView message) const {
    Botan::PK_Signer signer(key(), Botan::system_rng(), kRsaSha1);
    try {
        return signer.sign_message(message.data(), message.size(), Botan::system_rng());
    } catch (const Botan::Internal_Error&) {
        // The library refuses to hand out a result that fails its consistency check.
        throw RuntimeError("The RSA key gives signatures that do not verify");
    }
}

// Returns false for a bad signature instead of throwing.
bool RsaKey::verify_sha1(ByteView message, ByteView signature) const {
    Botan::PK_Verifier verifier(key(), kRsaSha1);
    return verifier.verify_message(message.data(), message.size(), signature.data(), signature.size());
}

// ---- Signing buffer --------------------------------------------------------------------

namespace {

const char* const kLockedWallet = "The wallet is locked, you need to provide a decrypted key";

// printf's fixed notation on the exact binary value: ties to even, never an exponent.
std::string fixed(double value, int decimals, const char* what) {
    if (!std::isfinite(value)) throw ValueError(std::string(what) + " must be a finite number");
    // Measures first, then writes; the extra byte holds snprintf's NUL and is popped. For example,
    // 12.125 with 2 decimals is an exact tie and gives "12.12".
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.pop_back();
    return out;
}

std::string timestamp_text(double timestamp) { return fixed(timestamp, 2, "Timestamp"); }
// Eight decimals: 1.5 gives "1.50000000".
std::string amount_text(double amount) { return fixed(amount, 8, "Amount"); }

// One code point of text known to be valid UTF-8, starting at pos; pos moves past it.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    // Assumes valid UTF-8, checked by quote_buffer_text, and reads no bounds. For example, C3 A9:
    // the lead gives 1 continuation and mask 0x1f, so cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    const auto lead = static_cast<unsigned char>(text[pos++]);
    if (lead < 0x80) return lead;
    const int continuation = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
    char32_t cp = lead & (0x3f >> continuation);
    for (int i = 0; i < continuation; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos++]) & 0x3f);
    return cp;
}

void append_hex_escape(std::string& out, char kind, char32_t cp, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    // Lowercase digits, most significant first: cp 0x85 with 2 digits gives \x85.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xf];
}

// Appends the code point that the UTF-8 bytes `raw` encode.
void append_quoted(std::string& out, char32_t cp, std::string_view raw, char delimiter) {
    // These four get fixed escapes before any other rule, so a tab is never copied raw.
    switch (cp) {
        case '\\': out += "\\\\"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    if (cp == static_cast<char32_t>(delimiter)) {
        out += '\\';
        out += delimiter;
    } else if (cp < 0x20 || cp == 0x7f) {
        append_hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x7f || unicode_is_printable(cp)) {
        out += raw;
    } else if (cp <= 0xff) {
        append_hex_escape(out, 'x', cp, 2);
    } else if (cp <= 0xffff) {
        append_hex_escape(out, 'u', cp, 4);
    } else {
        append_hex_escape(out, 'U', cp, 8);
    }
}

// Produces ('t1', 't2', ...) with ", " between items and no trailing comma.
std::string buffer_text(const FormattedTransaction& texts) {
    std::string out = "(";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_buffer_text(texts[i]);
    }
    out += ')';
    return out;
}

std::unique_ptr<zentrix::Signer> signer_from_key(const std::string& private_key, zentrix::SignerType type) {
    return zentrix::SignerFactory::from_seed(private_key, type, zentrix::SignerSubType::MAINNET_REGULAR);
}

// The empty check comes first because the signers would make a random key from an empty one.
std::string sign_with_scheme(const Transaction& tx, const std::string& private_key, zentrix::SignerType type) {
    // The signers would make a random key from an empty one: a signature nobody can use.
    if (private_key.empty()) throw RuntimeError(kLockedWallet);
    const Bytes buffer = stringify_transaction(tx);
    return signer_from_key(private_key, type)->sign_buffer_for_qvl(buffer);
}

// Base64 of a signature that verifies under the key that made it, or nullopt.
std::optional<std::string> rsa_signature_text(ByteView buffer, const RsaKey& key) {
    const Bytes signature = key.sign_sha1(buffer);
    if (!key.verify_sha1(buffer, signature)) return std::nullopt;
    return base64_encode(signature);
}

}  // namespace

std::string quote_buffer_text(std::string_view text) {
    // Invalid UTF-8 is refused first, because next_code_point reads without bounds checks.
    if (!is_valid_utf8(text)) throw ValueError("Transaction texts must be valid UTF-8");
    const bool has_apostrophe = text.find('\'') != std::string_view::npos;
    const bool has_double_quote = text.find('"') != std::string_view::npos;
    // Same rule as the byte lists: It's is written as "It's", while text holding both quotes uses
    // ' and escapes its apostrophes.
    const char delimiter = has_apostrophe && !has_double_quote ? '"' : '\'';

    std::string out(1, delimiter);
    out.reserve(text.size() + 2);
    // Each code point is copied from its original bytes or escaped; pos is advanced inside
    // next_code_point.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        append_quoted(out, cp, text.substr(start, pos - start), delimiter);
    }
    out += delimiter;
    return out;
}

FormattedTransaction format_transaction(const Transaction& tx) {
    // Field order is the signed order: timestamp, address, recipient, amount, operation,
    // openfield.
    return {timestamp_text(tx.timestamp), tx.address, tx.recipient, amount_text(tx.amount), tx.operation,
            tx.openfield};
}

Bytes stringify_transaction(const Transaction& tx) { return to_bytes(buffer_text(format_transaction(tx))); }

std::optional<std::string> sign_with_key(const Transaction& tx, const RsaKey& key) {
    return rsa_signature_text(stringify_transaction(tx), key);
}

std::string sign_with_ecdsa_key(const Transaction& tx, const std::string& private_key) {
    return sign_with_scheme(tx, private_key, zentrix::SignerType::ECDSA);
}

std::string sign_with_ed25519_key(const Transaction& tx, const std::string& private_key) {
    return sign_with_scheme(tx, private_key, zentrix::SignerType::ED25519);
}

// Unlike sign_with_key, the timestamp text comes from float_repr; that same text is both signed
// and submitted, so the two always agree.
std::optional<SubmittedTransaction> sign_rsa(const Transaction& tx, const RsaKey& key,
                                             std::string_view public_key_field) {
    if (key.empty()) throw RuntimeError(kLockedWallet);
    // Checked here because float_repr, unlike timestamp_text, does not refuse non-finite values
    // itself.
    if (!std::isfinite(tx.timestamp)) throw ValueError("Timestamp must be a finite number");
    if (!is_valid_utf8(public_key_field)) throw ValueError("The public key field must be valid UTF-8");

    const FormattedTransaction texts{float_repr(tx.timestamp), tx.address,   tx.recipient,
                                     amount_text(tx.amount),   tx.operation, tx.openfield};
    const auto signature = rsa_signature_text(to_bytes(buffer_text(texts)), key);
    if (!signature) return std::nullopt;
    // Submission order differs from signing order: the signature and public key field sit between
    // the amount and the operation.
    return SubmittedTransaction{texts[0], texts[1], texts[2], texts[3], *signature, std::string(public_key_field),
                                texts[4], texts[5]};
}

// Builds the signer from the key text and returns its dictionary form; unlike sign_with_scheme, an
// empty key is not refused here.
nlohmann::ordered_json ecdsa_pk_to_signer(const std::string& private_key) {
    return signer_from_key(private_key, zentrix::SignerType::ECDSA)->to_dict();
}

nlohmann::ordered_json ed25519_pk_to_signer(const std::string& private_key) {
    return signer_from_key(private_key, zentrix::SignerType::ED25519)->to_dict();
}

}  // namespace qv
