#include "client/container.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sodium.h>

#include "common/errors.h"
#include "common/secure.h"

namespace qv::container {

using testing::KdfLimits;

namespace {

constexpr std::array<std::uint8_t, 3> kMagic{'Q', 'V', 'C'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSaltSize = crypto_pwhash_SALTBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + 1 + 4 + 4 + kSaltSize + kNonceSize;
constexpr std::size_t kPasswordDigestSize = crypto_generichash_BYTES;

constexpr KdfLimits kProductionLimits{3, 256 * 1024};
// What a header may ask for: libsodium's minimum, and a ceiling that keeps a damaged
// header from demanding gigabytes of memory or minutes of work.
constexpr std::uint32_t kMinOpslimit = crypto_pwhash_OPSLIMIT_MIN;
constexpr std::uint32_t kMaxOpslimit = 16;
constexpr std::uint32_t kMinMemlimitKib = crypto_pwhash_MEMLIMIT_MIN / 1024;
constexpr std::uint32_t kMaxMemlimitKib = 1024 * 1024;
// A wallet normally uses one salt; a few more cover files written by other runs.
constexpr std::size_t kMaxCachedKeys = 8;

using Salt = std::array<std::uint8_t, kSaltSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using PasswordDigest = SecretArray<kPasswordDigestSize>;

struct Header {
    std::uint8_t level;
    KdfLimits limits;
    Salt salt;
    Nonce nonce;
};

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Bytes write_header(const Header& h) {
    Bytes out(kMagic.begin(), kMagic.end());
    out.reserve(kHeaderSize);
    out.push_back(kVersion);
    out.push_back(h.level);
    put_u32(out, h.limits.opslimit);
    put_u32(out, h.limits.memlimit_kib);
    out.insert(out.end(), h.salt.begin(), h.salt.end());
    out.insert(out.end(), h.nonce.begin(), h.nonce.end());
    return out;
}

bool limits_in_range(const KdfLimits& l) {
    return l.opslimit >= kMinOpslimit && l.opslimit <= kMaxOpslimit && l.memlimit_kib >= kMinMemlimitKib &&
           l.memlimit_kib <= kMaxMemlimitKib;
}

// Checks everything that can be checked without the key.
Header read_header(ByteView blob) {
    if (blob.size() < kMagic.size() + 1) throw ValueError("Container is truncated");
    if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin())) throw ValueError("Not a password container");
    if (blob[3] != kVersion) throw ValueError("Unknown container version " + std::to_string(blob[3]));
    if (blob.size() < kHeaderSize + kTagSize) throw ValueError("Container is truncated");

    Header h{};
    h.level = blob[4];
    h.limits = {get_u32(&blob[5]), get_u32(&blob[9])};
    std::copy_n(&blob[13], kSaltSize, h.salt.begin());
    std::copy_n(&blob[13 + kSaltSize], kNonceSize, h.nonce.begin());
    if (!limits_in_range(h.limits)) throw ValueError("Container key limits out of range");
    return h;
}

// One derived key and what it was derived from. The password is represented by its
// keyed digest only.
struct CachedKey {
    CachedKey() : password_digest(kPasswordDigestSize), key(kKeySize) {}
    SecretBuffer password_digest;
    Salt salt{};
    KdfLimits limits{};
    SecretBuffer key;

    bool matches(const PasswordDigest& digest, const KdfLimits& l) const {
        return sodium_memcmp(password_digest.data(), digest.data(), kPasswordDigestSize) == 0 &&
               limits.opslimit == l.opslimit && limits.memlimit_kib == l.memlimit_kib;
    }
};
using KeyPtr = std::shared_ptr<const CachedKey>;

std::atomic<std::uint64_t> g_derivations{0};

std::mutex g_override_mutex;
std::optional<KdfLimits> g_override_limits;

// Entries are shared pointers so that an operation still using a key keeps it alive
// across a concurrent clear(); the key is wiped when its last user lets go.
class KeyCache {
public:
    // The key for this password and limits: with the given salt, or with any salt when
    // none is given (encrypt reuses whichever is cached).
    KeyPtr find(const PasswordDigest& digest, const KdfLimits& limits, const Salt* salt) {
        std::lock_guard lock(mutex_);
        for (const KeyPtr& entry : entries_) {
            if (entry->matches(digest, limits) && (salt == nullptr || entry->salt == *salt)) return entry;
        }
        return nullptr;
    }

    void insert(KeyPtr key) {
        std::lock_guard lock(mutex_);
        // another thread may have derived the same key meanwhile
        for (const KeyPtr& entry : entries_) {
            if (entry->salt == key->salt && entry->limits.opslimit == key->limits.opslimit &&
                entry->limits.memlimit_kib == key->limits.memlimit_kib &&
                sodium_memcmp(entry->password_digest.data(), key->password_digest.data(), kPasswordDigestSize) == 0)
                return;
        }
        if (entries_.size() >= kMaxCachedKeys) entries_.erase(entries_.begin());
        entries_.push_back(std::move(key));
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<KeyPtr> entries_;
};

KeyCache& key_cache() {
    static KeyCache cache;
    return cache;
}

// A random key for this process only: the digests it makes are useless in another
// process and cannot be matched against a list of common passwords prepared beforehand.
struct ProcessDigestKey {
    ProcessDigestKey() { randombytes_buf(key.data(), key.size()); }
    SecretBuffer key{crypto_generichash_KEYBYTES};
};

const SecretBuffer& process_digest_key() {
    static const ProcessDigestKey instance;
    return instance.key;
}

void digest_password(std::string_view password, PasswordDigest& out) {
    const SecretBuffer& key = process_digest_key();
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), key.data(), key.size());
}

std::shared_ptr<CachedKey> derive_key(std::string_view password, const PasswordDigest& digest, const Salt& salt,
                                      const KdfLimits& limits) {
    auto entry = std::make_shared<CachedKey>();
    std::copy_n(digest.data(), kPasswordDigestSize, entry->password_digest.data());
    entry->salt = salt;
    entry->limits = limits;
    ++g_derivations;
    if (crypto_pwhash(entry->key.data(), kKeySize, password.data(), password.size(), salt.data(), limits.opslimit,
                      std::size_t{limits.memlimit_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw RuntimeError("Key derivation failed: not enough memory");
    return entry;
}

// The cached key for encrypting under this password and these limits, or a new one
// under a fresh salt.
KeyPtr key_for_encrypt(std::string_view password, const KdfLimits& limits) {
    PasswordDigest digest;
    digest_password(password, digest);
    if (KeyPtr cached = key_cache().find(digest, limits, nullptr)) return cached;
    Salt salt;
    randombytes_buf(salt.data(), salt.size());
    KeyPtr key = derive_key(password, digest, salt, limits);
    key_cache().insert(key);
    return key;
}

bool open(const CachedKey& key, const Header& h, ByteView blob, Bytes& out) {
    const ByteView header = blob.first(kHeaderSize);
    const ByteView sealed = blob.subspan(kHeaderSize);
    out.resize(sealed.size() - kTagSize);
    unsigned long long length = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed.data(),
                                                             sealed.size(), header.data(), header.size(),
                                                             h.nonce.data(), key.key.data());
    if (rc != 0) {
        sodium_memzero(out.data(), out.size());
        out.clear();
    }
    return rc == 0;
}

}  // namespace

Bytes encrypt(std::string_view password, ByteView data, int level) {
    ensure_sodium();
    const KdfLimits limits = testing::limits_for_level(level);
    const KeyPtr key = key_for_encrypt(password, limits);

    Header h{static_cast<std::uint8_t>(level), limits, key->salt, {}};
    randombytes_buf(h.nonce.data(), h.nonce.size());
    Bytes out = write_header(h);
    const std::size_t header_size = out.size();
    out.resize(header_size + data.size() + kTagSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + header_size, &length, data.data(), data.size(),
                                               out.data(), header_size, nullptr, h.nonce.data(), key->key.data());
    return out;
}

Bytes decrypt(std::string_view password, ByteView blob) {
    ensure_sodium();
    const Header h = read_header(blob);
    PasswordDigest digest;
    digest_password(password, digest);

    Bytes out;
    if (KeyPtr cached = key_cache().find(digest, h.limits, &h.salt)) {
        if (open(*cached, h, blob, out)) return out;
        // the password matched a cached key, so the data itself was altered
        throw ValueError("Wrong password or damaged container");
    }
    // Only a key that opened the container is cached: wrong guesses leave no trace.
    std::shared_ptr<CachedKey> key = derive_key(password, digest, h.salt, h.limits);
    if (!open(*key, h, blob, out)) throw ValueError("Wrong password or damaged container");
    key_cache().insert(std::move(key));
    return out;
}

void clear_key_cache() { key_cache().clear(); }

namespace testing {

KdfLimits limits_for_level(int level) {
    if (level != 1 && level != 2) throw ValueError("Unknown container level " + std::to_string(level));
    std::lock_guard lock(g_override_mutex);
    return g_override_limits.value_or(kProductionLimits);
}

void override_limits(std::optional<KdfLimits> limits) {
    std::lock_guard lock(g_override_mutex);
    g_override_limits = limits;
}

std::uint64_t key_derivations() { return g_derivations.load(); }

}  // namespace testing

}  // namespace qv::container
