/*
 * Converts bytes to and from hexadecimal, two Base64 alphabets, Base58 and Base85, and checks
 * UTF-8. Both Base64 forms share one private encoder and one decoder that differ only in the
 * alphabet passed in. Base58 is handed to Botan, and its errors are rethrown as ValueError. The
 * Base85 decoder builds its table from the same character set the encoder uses. Each decoder
 * builds a fresh lookup table per call, so nothing here keeps shared state.
 */
#include "common/encoding.h"

#include <array>

#include <botan/base58.h>
#include <botan/exceptn.h>

#include "common/errors.h"

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns the digit's value 0..15 in either case, or -1, which every caller treats as a rejection.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each 3 bytes into a 24-bit number and emits four 6-bit digits. A tail of 1 or 2 bytes
// gives 2 or 3 digits, then '=' padding up to four. Example: 2 bytes give 3 digits and one '=',
// and the reserve (2+2)/3*4 = 4 is exact.
std::string b64_encode(ByteView data, const char* alphabet) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Every character outside the alphabet, '=' included, stays -1 in the table and so fails the digit
// check below unless it is accepted as padding.
Bytes b64_decode(std::string_view text, const char* alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;

    // Padded text always has a multiple of four characters, so any other length is refused before
    // decoding; empty text gives no bytes.
    if (text.size() % 4 != 0) throw ValueError("Incorrect padding");
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '=' counts as padding only in the last group at positions 2 or 3. Once one is seen,
            // any later non-'=' character throws, so 'QQ==' decodes while 'Q=Q=' does not.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) throw ValueError("Incorrect padding");
            v[j] = table[static_cast<unsigned char>(c)];
            if (v[j] < 0) throw ValueError("Non-base64 digit found");
        }
        // Example: 'QQ==' gives n = 0x410000, which is one byte 0x41 with zero low bits. 'QR=='
        // leaves 0x1000 in the low bits and is refused below.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
        // the unused low bits of a padded group must be zero in canonical text
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
            throw ValueError("Non-canonical base64 padding bits");
    }
    return out;
}

constexpr char kB85[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

}  // namespace

// Emits the high nibble first, so byte 0x3A becomes '3a'.
std::string hex_encode(ByteView data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

// Both digits of a pair are checked before the byte is stored. The output vector is local, so bad
// text throws and no partial output ever reaches the caller.
Bytes hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) throw ValueError("Odd-length hexadecimal string");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Applies the same checks as hex_decode without building bytes. It differs in one case: it rejects
// empty text, which hex_decode accepts as zero bytes.
bool is_hex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text)
        if (hex_value(c) < 0) return false;
    return true;
}

std::string base64_encode(ByteView data) { return b64_encode(data, kB64Std); }
Bytes base64_decode(std::string_view text) { return b64_decode(text, kB64Std); }
std::string base64url_encode(ByteView data) { return b64_encode(data, kB64Url); }
Bytes base64url_decode(std::string_view text) { return b64_decode(text, kB64Url); }

std::string base58_encode(ByteView data) { return Botan::base58_encode(data.data(), data.size()); }

// Botan's decode errors are rethrown as ValueError, so callers catch a single error type for every
// decoder.
Bytes base58_decode(std::string_view text) {
    try {
        auto v = Botan::base58_decode(std::string(text));
        return Bytes(v.begin(), v.end());
    } catch (const Botan::Exception& e) {
        throw ValueError(std::string("Invalid base58 text: ") + e.what());
    }
}

// Reads up to 4 bytes as a big-endian 32-bit value, zero-filling a short tail, and writes five
// base-85 digits, most significant first. A tail of n bytes keeps only its first n+1 digits.
// Example: one byte b gives the value b<<24 and two characters.
std::string base85_encode(ByteView data) {
    std::string out;
    out.reserve((data.size() + 3) / 4 * 5);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, data.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) v = (v << 8) | (j < n ? data[i + j] : 0);
        char group[5];
        for (int j = 4; j >= 0; --j) {
            group[j] = kB85[v % 85];
            v /= 85;
        }
        out.append(group, n + 1);
    }
    return out;
}

Bytes base85_decode(std::string_view text) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 85; ++i) table[static_cast<unsigned char>(kB85[i])] = i;

    Bytes out;
    out.reserve(text.size() / 5 * 4 + 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        const std::size_t n = std::min<std::size_t>(5, text.size() - i);
        // Kept in 64 bits because five digits can reach 85^5 - 1, which is above 2^32, so the
        // overflow check below can see such a value.
        std::uint64_t v = 0;
        // Padding with the largest digit rounds the dropped low digits up. The leading bytes that
        // the encoder kept therefore come back unchanged.
        for (std::size_t j = 0; j < 5; ++j) {
            int d = 84;  // a short last group is padded with the last character
            if (j < n) {
                d = table[static_cast<unsigned char>(text[i + j])];
                if (d < 0)
                    throw ValueError("bad base85 character at position " + std::to_string(i + j));
            }
            v = v * 85 + static_cast<std::uint64_t>(d);
        }
        if (v > 0xffffffffULL)
            throw ValueError("base85 overflow in hunk starting at byte " + std::to_string(i));
        const std::uint8_t group[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        // a lone last character cannot carry a byte
        const std::size_t keep = n == 5 ? 4 : (n > 0 ? n - 1 : 0);
        out.insert(out.end(), group, group + keep);
    }
    return out;
}

// Decodes each multi-byte sequence by its lead byte as 2, 3 or 4 bytes and requires every
// following byte to be a continuation byte. It then rejects overlong forms, surrogates and values
// past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Example: C0 80 decodes to 0 in two bytes, which is under 0x80, so it is overlong and
        // refused.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        // Example: ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, past the
        // range; both are refused.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace qv
