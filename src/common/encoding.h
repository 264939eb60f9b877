#pragma once
// Text encodings of binary data. Encoders never fail; decoders throw qv::ValueError
// with a message that names the problem.
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qv {

// Lower-case hexadecimal; decoding accepts either case and needs an even length.
std::string hex_encode(ByteView data);
Bytes hex_decode(std::string_view text);
bool is_hex(std::string_view text);  // non-empty, even length, hexadecimal digits only

// Standard Base64 (RFC 4648 section 4) with padding and no line breaks. Decoding is
// strict: only the alphabet, correct padding, no white space.
std::string base64_encode(ByteView data);
Bytes base64_decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5), with "=" padding; decoding is strict.
std::string base64url_encode(ByteView data);
Bytes base64url_decode(std::string_view text);

// Base58 with the Bitcoin alphabet; each leading zero byte is one "1".
std::string base58_encode(ByteView data);
Bytes base58_decode(std::string_view text);

// Base85 with the RFC 1924 character set, no padding characters: a last group of
// n bytes (1..3) gives n+1 characters.
std::string base85_encode(ByteView data);
Bytes base85_decode(std::string_view text);

// UTF-8 validity (well-formed, no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

}  // namespace qv
