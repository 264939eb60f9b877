#pragma once
// The password container that protects wallet entries (address records, the spend
// record) under the wallet's master password.
//
// A container is a small header followed by the sealed data:
//
//   offset  size  field
//        0     3  magic "QVC"
//        3     1  format version (1)
//        4     1  level the container was made with
//        5     4  Argon2id opslimit, big-endian
//        9     4  Argon2id memlimit in KiB, big-endian
//       13    16  salt
//       29    24  nonce
//       53   n+16 XChaCha20-Poly1305 ciphertext of the n data bytes, then its tag
//
// The key is Argon2id (libsodium crypto_pwhash) of the password with the header's salt
// and limits; the whole header is the associated data, so no field of it can be changed
// without decryption failing. Decryption takes the limits from the header, so the
// limits used for new containers can be raised later and old ones still open.
//
// The level names the kind of record and selects the key-derivation limits:
//   1  one address record (a wallet encrypts each address separately),
//   2  the spend protection record.
// Both levels use Argon2id with opslimit 3 and memlimit 256 MiB (libsodium's MODERATE
// level, about 0.5 s per derivation here): records under one password are only as
// strong as the weakest of them, so a stronger level 2 would slow unlocking without
// slowing an attacker down.
//
// Derived keys are cached for the process, per password, salt and limits, so that
// unlocking a wallet derives one key however many addresses it holds, and encrypting
// under a password whose key is cached reuses that key's salt. clear_key_cache() drops
// them (the wallet calls it when it locks). The cache never holds the password: it
// holds a BLAKE2b digest of it keyed with a random per-process key, and keys and
// digests live in locked, guarded memory that is wiped when dropped.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"

namespace qv::container {

// Seals data under the password. Each call uses a fresh random nonce. Levels other than
// 1 and 2 are refused with a ValueError.
Bytes encrypt(std::string_view password, ByteView data, int level);

// Opens a container made by encrypt. A wrong password, a truncated or altered
// container, an unknown format version or out-of-range limits are a ValueError;
// no other bytes are ever returned.
Bytes decrypt(std::string_view password, ByteView blob);

// Forgets every cached key (wiping it).
void clear_key_cache();

// Hooks for tests only.
namespace testing {

struct KdfLimits {
    std::uint32_t opslimit;
    std::uint32_t memlimit_kib;
};

// The limits that encrypt uses for a level (the production table, or the override).
KdfLimits limits_for_level(int level);
// Replaces the limits of every level for encrypt (nullopt restores the production
// table); lets sanitizer builds run many containers without seconds of Argon2id each.
void override_limits(std::optional<KdfLimits> limits);
// How many Argon2id derivations this process has run.
std::uint64_t key_derivations();

}  // namespace testing

}  // namespace qv::container
