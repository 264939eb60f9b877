#include "zentrix/signer.h"

#include <array>
#include <cstdio>
#include <iostream>

#include <sodium.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/mt19937.h"
#include "common/random.h"

namespace zentrix {

namespace {

struct TypeName {
    SignerType type;
    const char* name;
};
constexpr std::array<TypeName, 6> kTypeNames{{
    {SignerType::NONE, "NONE"},
    {SignerType::RSA, "RSA"},
    {SignerType::ECDSA, "ECDSA"},
    {SignerType::ED25519, "ED25519"},
    {SignerType::BTC, "BTC"},
    {SignerType::CRW, "CRW"},
}};

struct SubTypeName {
    SignerSubType subtype;
    const char* name;
};
constexpr std::array<SubTypeName, 5> kSubTypeNames{{
    {SignerSubType::NONE, "NONE"},
    {SignerSubType::MAINNET_REGULAR, "MAINNET_REGULAR"},
    {SignerSubType::MAINNET_MULTISIG, "MAINNET_MULTISIG"},
    {SignerSubType::TESTNET_REGULAR, "TESTNET_REGULAR"},
    {SignerSubType::TESTNET_MULTISIG, "TESTNET_MULTISIG"},
}};

constexpr std::size_t kSeedChars = 64;

// Seeds are counted in characters (code points), not bytes, so that a seed typed with
// accents is cut or expanded the same way as its ASCII look-alike would be.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_chars(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += is_continuation_byte(c) ? 0 : 1;
    return n;
}

// The first `count` characters of text.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// The big-endian number held by `bytes`, cut into 32-bit words least significant first,
// without the zero words above its highest set bit (at least one word).
std::vector<std::uint32_t> to_words_lsf(ByteView bytes) {
    std::size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    std::vector<std::uint32_t> words;
    for (std::size_t end = bytes.size(); end > start;) {
        const std::size_t begin = end >= start + 4 ? end - 4 : start;
        std::uint32_t word = 0;
        for (std::size_t i = begin; i < end; ++i) word = (word << 8) | bytes[i];
        words.push_back(word);
        end = begin;
    }
    if (words.empty()) words.push_back(0);
    return words;
}

std::string expand_short_seed(const std::string& seed) {
    Bytes material = qv::to_bytes(seed);
    const Bytes digest = qv::sha512(material);
    material.insert(material.end(), digest.begin(), digest.end());
    const std::vector<std::uint32_t> key = to_words_lsf(material);
    qv::MT19937 mt{std::span<const std::uint32_t>(key)};
    std::array<std::uint32_t, 8> w{};
    for (auto& word : w) word = mt.next_u32();
    // w[0] is the least significant word: write from w[7] down, 8 digits each.
    std::string out;
    out.reserve(kSeedChars);
    char buf[9];
    for (auto it = w.rbegin(); it != w.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(*it));
        out += buf;
    }
    return out;
}

}  // namespace

std::string to_string(SignerType type) {
    for (const auto& t : kTypeNames)
        if (t.type == type) return t.name;
    return std::to_string(static_cast<int>(type));
}

std::string to_string(SignerSubType subtype) {
    for (const auto& t : kSubTypeNames)
        if (t.subtype == subtype) return t.name;
    return std::to_string(static_cast<int>(subtype));
}

std::optional<SignerType> signer_type_from_name(std::string_view name) {
    for (const auto& t : kTypeNames)
        if (name == t.name) return t.type;
    return std::nullopt;
}

std::optional<SignerSubType> signer_subtype_from_name(std::string_view name) {
    for (const auto& t : kSubTypeNames)
        if (name == t.name) return t.subtype;
    return std::nullopt;
}

// ---- Scheme ----

Bytes Scheme::address_version_for_subtype(SignerSubType subtype) const {
    if (auto entry = version_entry(subtype)) return *entry;
    if (auto entry = version_entry(SignerSubType::MAINNET_REGULAR)) return *entry;
    return Bytes{0x00};
}

std::optional<Bytes> Scheme::version_entry(SignerSubType subtype) const {
    if (subtype == SignerSubType::MAINNET_REGULAR) return Bytes{0x00};
    return std::nullopt;
}

void Scheme::verify_qvl_signature_raw(ByteView, ByteView, ByteView, const std::string&) const {
    std::cout << "Abstract Method verify_qvl_signature_raw" << std::endl;
    throw qv::ValueError(name() + ".verify_qvl_signature_raw not impl.");
}

// ---- Signer ----

Signer::Signer(std::string private_key_, std::string public_key_, std::string address_, bool compressed,
               SignerSubType subtype_)
    : private_key(std::move(private_key_)),
      public_key(std::move(public_key_)),
      address(std::move(address_)),
      subtype(subtype_),
      compressed_(compressed) {}

Signer::~Signer() { sodium_memzero(private_key.data(), private_key.size()); }

void Signer::from_private_key(ByteView private_key_bytes, SignerSubType subtype_) {
    from_private_key(qv::hex_encode(private_key_bytes), subtype_);
}

nlohmann::ordered_json Signer::to_dict() const {
    nlohmann::ordered_json d;
    d["address"] = address;
    d["private_key"] = private_key;
    d["public_key"] = public_key;
    d["compressed"] = compressed_;
    d["type"] = to_string(type_);
    d["sub_type"] = to_string(subtype);
    return d;
}

std::string Signer::to_json() const { return qv::json_dumps(to_dict()); }

std::string seed_to_64(const std::string& seed) {
    if (seed.empty()) return qv::random_hex(32);
    const std::size_t chars = count_chars(seed);
    if (chars > kSeedChars) return first_chars(seed, kSeedChars);
    if (chars < kSeedChars) return expand_short_seed(seed);
    return seed;
}

}  // namespace zentrix
