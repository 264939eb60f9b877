#pragma once
// Key material of new addresses, one generator per scheme. Without a password the keys
// are random; with a password (and salt) the same key comes back every time.
//
// Key maps hold, in this order: "private_key", "public_key", "address", and "type" for
// ECDSA and ED25519 (an RSA map has none; the wallet reads that as RSA).
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace qv {

constexpr int kDefaultKeygenIterations = 10000;

// A 4096-bit RSA key. With a password, every random byte of the generation comes from
// KeyStream over PBKDF2(password, salt, 16 bytes, count); verbose prints progress lines.
nlohmann::ordered_json keys_gen(std::string_view password = "", std::string_view salt = "",
                                int count = kDefaultKeygenIterations, bool verbose = false);
// The private key is PBKDF2(password, salt, 32 bytes, count), or 32 random bytes.
nlohmann::ordered_json keys_gen_ecdsa(std::string_view password = "", std::string_view salt = "",
                                      int count = kDefaultKeygenIterations);
nlohmann::ordered_json keys_gen_ed25519(std::string_view password = "", std::string_view salt = "",
                                        int count = kDefaultKeygenIterations);

// PBKDF2 (RFC 8018) with HMAC-SHA-1. qv::ValueError for a count below 1.
Bytes pbkdf2_sha1(ByteView password, ByteView salt, std::size_t length, int count);

// UTF-8 text as ISO 8859-1 bytes, one byte per character: how passwords and salts enter
// PBKDF2. qv::ValueError names `what` when a character lies above U+00FF.
Bytes latin1_bytes(std::string_view text, std::string_view what);

// The deterministic byte stream of password-derived RSA keys: request number k (counting
// from 1) of n bytes gives PBKDF2(master_key, "kq_strm:k", n bytes, 1 iteration).
class KeyStream {
public:
    explicit KeyStream(Bytes master_key) : master_key_(std::move(master_key)) {}
    Bytes next(std::size_t length);

private:
    Bytes master_key_;
    unsigned long counter_ = 0;
};

}  // namespace qv
