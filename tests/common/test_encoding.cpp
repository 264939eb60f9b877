/*
 * Checks the encoding and hashing helpers against fixed expected values: hex, the standard and
 * URL-safe Base64 alphabets, Base58, Base85 in 4-byte groups, UTF-8 validation and several
 * digests. Each codec is tested for round trips, for the exact text it must produce and for the
 * inputs its decoder must refuse with ValueError.
 */
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"

using namespace qv;

// Decoding accepts either letter case and the empty string, but an odd digit count or a non-hex
// digit throws. Unlike hex_decode, is_hex says false for the empty string.
TEST(Hex, RoundTripAndCase) {
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(hex_decode("00ABfF"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_TRUE(hex_decode("").empty());
    EXPECT_THROW(hex_decode("abc"), ValueError);
    EXPECT_THROW(hex_decode("zz"), ValueError);
    EXPECT_TRUE(is_hex("0aF9"));
    EXPECT_FALSE(is_hex(""));
    EXPECT_FALSE(is_hex("0g"));
}

// RFC 4648 section 10 test vectors.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // None of these vectors produce + or /, so the URL-safe encoder must give exactly the same
    // text as the standard one.
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(to_string(base64_decode(encoded)), plain);
        EXPECT_EQ(base64url_encode(as_bytes(plain)), encoded);
    }
}

TEST(Base64, AlphabetsDifferAndDecodingIsStrict) {
    // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the only two indices where
    // the alphabets differ.
    const Bytes data{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(data), "+/+/");
    EXPECT_EQ(base64url_encode(data), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_"), data);
    // The standard decoder refuses a length that is not a multiple of four, too much padding,
    // whitespace, data after padding, URL-safe characters and nonzero leftover bits. In "Zh==", Z
    // and h give 011001 100001: the byte is 01100110 and the last four bits, 0001, are not zero.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "-_-_", "Zg==Zg==", "Zh=="}) {
        EXPECT_THROW(base64_decode(bad), ValueError) << bad;
    }
    EXPECT_THROW(base64url_decode("+/+/"), ValueError);
}

TEST(Base58, BitcoinVectors) {
    EXPECT_EQ(base58_encode(as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
    // Each leading zero byte maps to a leading '1', so three zero bytes give "111" in front. An
    // empty input gives an empty string.
    EXPECT_EQ(base58_encode(hex_decode("000000287fb4cd")), "111233QC4");
    EXPECT_EQ(hex_encode(base58_decode("111233QC4")), "000000287fb4cd");
    EXPECT_EQ(base58_encode(Bytes{}), "");
    EXPECT_THROW(base58_decode("0OIl"), ValueError);
}

TEST(Base85, Rfc1924AndPartialGroups) {
    // Grouped by 4 bytes (unlike RFC 1924's 128-bit example), with its character set.
    EXPECT_EQ(base85_encode(hex_decode("108000000000000000080800200c417a")), "5P$#x0000000;;GAPhlz");
    EXPECT_EQ(hex_encode(base85_decode("5P$#x0000000;;GAPhlz")), "108000000000000000080800200c417a");
    // A last group of n bytes keeps n + 1 characters, and decodes back.
    for (std::string s : {"", "h", "he", "hel", "hell", "hello world", "hello world!!"}) {
        const auto enc = base85_encode(as_bytes(s));
        // Worked for "hello world!!": 13 bytes are 3 full groups of 5 characters plus 1 leftover
        // byte kept as 2 characters, 17 in all, which is the length of the expected text below.
        EXPECT_EQ(enc.size(), s.size() / 4 * 5 + (s.size() % 4 ? s.size() % 4 + 1 : 0));
        EXPECT_EQ(to_string(base85_decode(enc)), s);
    }
    EXPECT_EQ(base85_encode(as_bytes("hello world!!")), "Xk~0{Zy<MXa%^NFAp");
    EXPECT_THROW(base85_decode("ab\"cd"), ValueError);  // not in the set
    EXPECT_THROW(base85_decode("~~~~~"), ValueError);   // above 32 bits
    EXPECT_THROW(base85_decode("ab/"), ValueError);
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

// Published digests: RFC 1321, FIPS 180 examples, RIPEMD-160 authors' page, and the
// 4-byte BLAKE2b of the empty input.
TEST(Hash, KnownDigests) {
    EXPECT_EQ(hex_encode(md5(as_bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex_encode(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_encode(sha224(as_bytes("abc"))), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Only the first 32 hex digits (16 bytes) of the SHA-512 digest are compared.
    EXPECT_EQ(hex_encode(sha512(as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
    EXPECT_EQ(hex_encode(ripemd160(as_bytes(""))), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    EXPECT_EQ(hex_encode(blake2b_32bit(as_bytes(""))), "1271cf25");
}
