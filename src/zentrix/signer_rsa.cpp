/*
 * Signs and verifies legacy RSA messages with RSASSA-PKCS1-v1_5 over SHA-1 through Botan, and
 * turns keys into addresses. A signer is loaded by from_private_key. It reads a PEM private key,
 * rebuilds the public key as canonical PEM text with normalize_key and hashes that text with
 * SHA-224 into the address. Only after that does key_ hold a key and sign_buffer_raw work.
 * Verification runs the other way: the QVL entry points decode their inputs into PEM text, and
 * verify_pem_signature checks the boundary lines, imports the key, verifies the signature and
 * finally compares the claimed address with the digest of that same text. Because the address
 * hashes text rather than the key, two spellings of one key give different addresses.
 */
#include "zentrix/signer_rsa.h"

#include <iostream>

#include <botan/data_src.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"

namespace zentrix {

// Every call into the cryptography library for RSA stays in this file.
struct RsaKey {
    std::unique_ptr<Botan::RSA_PrivateKey> key;  // private values live in wiped memory
};

namespace {

constexpr const char* kPadding = "EMSA3(SHA-1)";  // RSASSA-PKCS1-v1_5 over SHA-1
// Width of each Base64 line that normalize_key writes; changing it changes every canonical key
// text and so every address derived from it.
constexpr std::size_t kPemLineLength = 64;
// Lengths of normalize_key output that from_private_key accepts. For 1024 bits, a 162-byte
// SubjectPublicKeyInfo gives 216 Base64 characters in four lines (64, 64, 64, 24), so 27 header
// characters plus 220 plus the 24-character footer make 271. For 4096 bits, 550 bytes give 736
// characters in twelve lines, so 27 + 748 + 24 = 799.
constexpr std::size_t kPublicKeyLength1024 = 271;
constexpr std::size_t kPublicKeyLength4096 = 799;

// PKCS#1 ("RSA PRIVATE KEY") or unencrypted PKCS#8 ("PRIVATE KEY") PEM text.
std::unique_ptr<Botan::RSA_PrivateKey> import_private_key(const std::string& text) {
    // PEM_Code::decode reads the first PEM block of the text and reports its label; a missing or
    // damaged block throws from the library, which from_private_key catches.
    Botan::DataSource_Memory source(text);
    std::string label;
    const Botan::secure_vector<std::uint8_t> der = Botan::PEM_Code::decode(source, label);
    // A PKCS#1 body carries no algorithm identifier, so one for RSA with a NULL parameter is
    // supplied and the DER is parsed as the bare RSAPrivateKey.
    if (label == "RSA PRIVATE KEY")
        return std::make_unique<Botan::RSA_PrivateKey>(
            Botan::AlgorithmIdentifier("RSA", Botan::AlgorithmIdentifier::USE_NULL_PARAM), der);
    if (label == "PRIVATE KEY") {
        Botan::DataSource_Memory der_source(der);
        // No passphrase is passed, so only an unencrypted PKCS#8 body can load; it may hold any
        // key type the library knows, hence the cast below.
        std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(der_source);
        if (auto* rsa = dynamic_cast<Botan::RSA_PrivateKey*>(key.get())) {
            // Ownership moves to the returned pointer only after the cast succeeds; for a non-RSA
            // key the original unique_ptr still owns the key and frees it as the exception leaves.
            key.release();
            return std::unique_ptr<Botan::RSA_PrivateKey>(rsa);
        }
        throw qv::ValueError("Not an RSA private key");
    }
    // Any other label, such as "ENCRYPTED PRIVATE KEY" or "PUBLIC KEY", is refused with the label
    // quoted.
    throw qv::ValueError("Unsupported PEM label '" + label + "' for an RSA private key");
}

// Reads a PEM SubjectPublicKeyInfo and turns every library error into qv::ValueError carrying the
// library's message, so callers of verify_pem_signature see one exception type.
std::unique_ptr<Botan::Public_Key> import_public_key(const std::string& pem_text) {
    std::unique_ptr<Botan::Public_Key> key;
    try {
        Botan::DataSource_Memory source(pem_text);
        key.reset(Botan::X509::load_key(source));
    } catch (const std::exception& e) {
        throw qv::ValueError(e.what());
    }
    // A readable key of another algorithm is refused here as well.
    if (!key || key->algo_name() != "RSA") throw qv::ValueError("Not an RSA public key");
    return key;
}

// The DER of the SubjectPublicKeyInfo: the form normalize_key wraps after Base64 encoding and
// verify_qvl_signature_raw receives.
Bytes subject_public_key_der(const Botan::Public_Key& key) { return key.subject_public_key(); }

// The verifier hashes the whole buffer with SHA-1 itself, so callers pass the message, not a
// digest.
bool pkcs1_sha1_verifies(const Botan::Public_Key& key, ByteView signature, ByteView buffer) {
    try {
        Botan::PK_Verifier verifier(key, kPadding);
        return verifier.verify_message(buffer.data(), buffer.size(), signature.data(), signature.size());
    } catch (const std::exception&) {
        return false;  // a signature of the wrong size or form does not verify either
    }
}

// PKCS#1 v1.5 padding is deterministic, so the same key and buffer always give the same signature
// bytes; the generator does not change the result.
Bytes pkcs1_sha1_sign(const Botan::RSA_PrivateKey& key, ByteView buffer) {
    Botan::System_RNG rng;  // blinding of the private-key operation
    Botan::PK_Signer signer(key, rng, kPadding);
    return signer.sign_message(buffer.data(), buffer.size(), rng);
}

// The six characters std::isspace accepts in the C locale.
bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The label of the opening boundary at the start of text (after white space): the rest of
// the "-----BEGIN " line up to its last "-----" that white space follows.
std::optional<std::string> opening_label(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    while (!text.empty() && is_pem_space(text.front())) text.remove_prefix(1);
    if (!text.starts_with(begin)) return std::nullopt;
    // The boundary line runs to the first line feed, or is the whole text when there is none.
    const std::string_view line = text.substr(0, text.find('\n'));
    // Scans leftwards from the rightmost possible "-----", so the label may itself contain dashes.
    // The match must be followed by white space in text, which accepts "\r\n" endings and rejects
    // a boundary with nothing after it. Example: "-----BEGIN PUBLIC KEY-----\n" has a 26-character
    // line, p starts at 21, text[26] is the line feed, and the label is the 10 characters from 11,
    // "PUBLIC KEY".
    for (std::size_t p = line.size() >= 5 ? line.size() - 5 : 0; p >= begin.size(); --p) {
        if (line.substr(p, 5) == "-----" && p + 5 < text.size() && is_pem_space(text[p + 5]))
            return std::string(line.substr(begin.size(), p - begin.size()));
    }
    return std::nullopt;
}

// The label of the closing boundary that ends the text (trailing white space aside).
std::optional<std::string> closing_label(std::string_view text) {
    constexpr std::string_view end = "-----END ";
    while (!text.empty() && is_pem_space(text.back())) text.remove_suffix(1);
    // After trailing white space is removed, the text must end in the closing dashes.
    if (!text.ends_with("-----")) return std::nullopt;
    const std::size_t nl = text.rfind('\n');
    // Only the last line is examined, and the first "-----END " in it starts the label.
    const std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    const std::size_t start = line.find(end);
    // The length test keeps the subtraction below from wrapping when the line cannot hold both
    // "-----END " and the closing dashes. Example: "-----END PUBLIC KEY-----" has 24 characters
    // and start 0, so the label is 24 - 5 - 0 - 9 = 10 characters, "PUBLIC KEY".
    if (start == std::string_view::npos || start + end.size() + 5 > line.size()) return std::nullopt;
    return std::string(line.substr(start + end.size(), line.size() - 5 - start - end.size()));
}

}  // namespace

// ---- RSAScheme ----

std::unique_ptr<Signer> RSAScheme::create() const { return std::make_unique<SignerRSA>(); }

// No version entry is produced for any subtype.
std::optional<Bytes> RSAScheme::version_entry(SignerSubType) const { return std::nullopt; }

// Both boundaries must exist and carry the same label; the body between them is left to
// import_public_key.
void RSAScheme::validate_pem(const std::string& pem) {
    const auto pre = opening_label(pem);
    if (!pre) throw qv::ValueError("Not a valid PEM pre boundary");
    const auto post = closing_label(pem);
    if (!post || *post != *pre) throw qv::ValueError("Not a valid PEM post boundary");
}

// Expects a body without line breaks; the last chunk may be shorter than 64, and an empty body
// yields just the two boundary lines joined by one line feed.
std::string RSAScheme::normalize_key(std::string_view base64_body) {
    std::string text = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < base64_body.size(); i += kPemLineLength) {
        text += base64_body.substr(i, kPemLineLength);
        text += '\n';
    }
    text += "-----END PUBLIC KEY-----";
    return text;
}

std::string RSAScheme::public_key_to_address(const std::string& public_key, SignerSubType) const {
    // SHA-224 gives 28 bytes, so the hex is 56 characters. Every character of the text counts,
    // boundaries and line feeds included.
    return qv::hex_encode(qv::sha224(qv::as_bytes(public_key)));
}

std::string RSAScheme::public_key_to_address(ByteView, SignerSubType) const {
    throw qv::ValueError("RSA pubkey are str, pem format");
}

std::string RSAScheme::public_key_bin_to_address(ByteView public_key, SignerSubType) const {
    // The same digest as the text overload, taken over bytes the caller already holds.
    return qv::hex_encode(qv::sha224(public_key));
}

void RSAScheme::verify_signature(ByteView, ByteView, ByteView, const std::string&) const {
    // Only the QVL forms verify RSA signatures; this overload always throws.
    throw qv::ValueError("SignerRsa.verify_signature not impl.");
}

void RSAScheme::verify_pem_signature(ByteView signature, const std::string& public_key_text, ByteView buffer,
                                     const std::string& address) const {
    // Boundaries are checked before the key is parsed, so malformed text fails with a boundary
    // message.
    validate_pem(public_key_text);
    const auto key = import_public_key(public_key_text);
    // The signature is checked before the address, so a bad signature is reported under the
    // claimed address even when that address does not belong to the key.
    if (!pkcs1_sha1_verifies(*key, signature, buffer)) throw qv::ValueError("Invalid signature from " + address);
    // The address must be the digest of this exact text; an empty address, the default of the
    // public overloads, never matches.
    if (address != public_key_to_address(public_key_text))
        throw qv::ValueError("Attempt to spend from a wrong address");
}

void RSAScheme::verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                                     const std::string& address) const {
    // The public key arrives as Base64 of the PEM text itself, not of DER, and must decode to
    // valid UTF-8 before it is used as text.
    const std::string public_key_text = qv::to_string(qv::base64_decode(public_key));
    if (!qv::is_valid_utf8(public_key_text)) throw qv::ValueError("RSA public key is not UTF-8 text");
    // The signature is Base64, the form sign_buffer_for_qvl produces.
    verify_pem_signature(qv::base64_decode(signature), public_key_text, buffer, address);
}

void RSAScheme::verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                         const std::string& address) const {
    // The DER is re-encoded into canonical text, so the address compared is the one
    // from_private_key would derive for the same key.
    verify_pem_signature(signature, normalize_key(qv::base64_encode(public_key)), buffer, address);
}

// ---- SignerRSA ----

SignerRSA::SignerRSA(std::string private_key_, std::string public_key_, std::string address_, bool compressed,
                     SignerSubType subtype_)
    : Signer(std::move(private_key_), std::move(public_key_), std::move(address_), compressed, subtype_) {
    // Set after the base constructor has run, replacing whatever type Signer stored.
    type_ = SignerType::RSA;
}

// Defined here, where RsaKey is complete, because unique_ptr<RsaKey> needs the full type to delete
// it.
SignerRSA::~SignerRSA() = default;

const RSAScheme& SignerRSA::scheme_instance() {
    // A function-local static, built once on first use and shared by every SignerRSA and by the
    // factory.
    static const RSAScheme instance;
    return instance;
}

void SignerRSA::from_private_key(const std::string& private_key_text, SignerSubType subtype_) {
    // Called outside the try, so anything it throws reaches the caller, and whatever it changes
    // stays even when the key is refused.
    apply_subtype(subtype_);
    try {
        // Every derived value is built in locals first. The members change only after the length
        // check and the address both succeed, so a failure leaves the key, the texts and the
        // address untouched.
        auto key = std::make_unique<RsaKey>(RsaKey{import_private_key(private_key_text)});
        // The stored public key is the canonical text rebuilt from the key's DER.
        std::string public_key_text = RSAScheme::normalize_key(qv::base64_encode(subject_public_key_der(*key->key)));
        // Only the two canonical lengths pass; any other length, and so any other key size, is
        // refused.
        if (public_key_text.size() != kPublicKeyLength1024 && public_key_text.size() != kPublicKeyLength4096)
            throw qv::ValueError("Invalid public key length: " + std::to_string(public_key_text.size()));
        std::string address_text = scheme_instance().public_key_to_address(public_key_text);
        key_ = std::move(key);
        // The caller's private key text is kept as given, not re-encoded.
        private_key = private_key_text;
        public_key = std::move(public_key_text);
        address = std::move(address_text);
    } catch (const std::exception& e) {
        // The failure is only printed; callers learn of it from an unchanged address or from
        // has_key().
        std::cout << "Exception " << e.what() << " reading RSA private key" << std::endl;
    }
}

void SignerRSA::from_private_key(ByteView, SignerSubType) {
    throw qv::RuntimeError("RSA private key have to be strings");
}

void SignerRSA::from_full_info(const std::string&, const std::string&, const std::string&, SignerSubType, bool) {
    throw qv::ValueError("SignerRsa.from_full_info not impl.");
}

void SignerRSA::from_seed(const std::string&, SignerSubType) {
    throw qv::ValueError("SignerRsa.from_seed not impl.");
}

Bytes SignerRSA::sign_buffer_raw(ByteView buffer) {
    // key_ is set only by a successful from_private_key.
    if (!key_) throw qv::RuntimeError("No private key loaded");
    return pkcs1_sha1_sign(*key_->key, buffer);
}

// Base64 of the raw signature, the form verify_qvl_signature decodes.
std::string SignerRSA::sign_buffer_for_qvl(ByteView buffer) { return qv::base64_encode(sign_buffer_raw(buffer)); }

}  // namespace zentrix
