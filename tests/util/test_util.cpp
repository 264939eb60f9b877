/*
 * Tests the QuarvelUtil helpers: building and reading payment URLs in a legacy form and a second
 * form, the checksum behind them, the fee for a transaction, supply by block height, address
 * validation, and splitting a key into XOR parts and rebuilding it. URL reading never throws here;
 * every failure gives the single-key map kFailed. Building a URL throws ValueError instead. The
 * reference constants are shared by the URL tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/util.h"
#include "common/encoding.h"
#include "common/errors.h"

using namespace qv;
using Json = nlohmann::ordered_json;

namespace {

// Reference URLs and digests come from make_vectors.py (Python's hashlib and base64).
const std::string kRecipient = "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed";
// Legacy form: scheme, a pay segment, recipient, amount, encoded operation, encoded openfield and
// the checksum as pieces separated by '/'.
const std::string kLegacyUrl =
    "qvl://pay/4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed/1.50000000/bZ={AZaQ>wVQzC~WpV/"
    "Xk~0{Zy@4=taWm4/io;(re#rT72YE~m$cj8a";
// The second form has no pay segment and encodes its pieces differently.
const std::string kV2Url =
    "qvl://4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed/1.50000000/dG9rZW46dHJhbnNmZXI=/"
    "aGVsbG8g4oKsdXJv/yzopvQ==";
const Json kDecoded = {{"recipient", kRecipient},
                       {"amount", "1.50000000"},
                       {"operation", "token:transfer"},
                       {"openfield", "hello \u20acuro"}};
// The only result read_url and protocol_controller give for any unreadable or tampered URL.
const Json kFailed = {{"Error", "Checksum failed"}};

}  // namespace

// The second argument false selects the checksum text used by the second URL form.
TEST(Checksum, BothFormsMatchReference) {
    EXPECT_EQ(checksum("hello"), "T|q!9yh|!}xpAG55EsRg");
    EXPECT_EQ(checksum("hello", false), "6mcG9w==");
}

// protocol_controller takes no form flag and reads both forms to the same map.
TEST(PaymentUrl, CreatesReferenceUrlsAndReadsThemBack) {
    EXPECT_EQ(QuarvelUtil::create_qvl_url(kRecipient, "1.50000000", "token:transfer", "hello \u20acuro"), kLegacyUrl);
    EXPECT_EQ(QuarvelUtil::create_qvl_url(kRecipient, "1.50000000", "token:transfer", "hello \u20acuro", false),
              kV2Url);
    EXPECT_EQ(QuarvelUtil::read_url(kLegacyUrl), kDecoded);
    EXPECT_EQ(QuarvelUtil::read_url(kV2Url, false), kDecoded);
    EXPECT_EQ(QuarvelUtil::protocol_controller(kLegacyUrl), kDecoded);
    EXPECT_EQ(QuarvelUtil::protocol_controller(kV2Url), kDecoded);
}

// Empty operation and openfield give empty pieces, the "//" before the checksum, and read back as
// empty strings.
TEST(PaymentUrl, EmptyFieldsGiveEmptyPieces) {
    const std::string url = QuarvelUtil::create_qvl_url(kRecipient, "0.00000000", "", "");
    EXPECT_EQ(url, "qvl://pay/" + kRecipient + "/0.00000000///7D%R9!(E9-wQ-OnM<zr$");
    const Json expected = {{"recipient", kRecipient}, {"amount", "0.00000000"}, {"operation", ""}, {"openfield", ""}};
    EXPECT_EQ(QuarvelUtil::read_url(url), expected);

    const std::string v2 = QuarvelUtil::create_qvl_url(kRecipient, "0.00000000", "", "", false);
    EXPECT_EQ(QuarvelUtil::read_url(v2, false), expected);
}

// Changes one character at a time across everything between the scheme and the checksum. Swapping
// between 'A' and 'B' guarantees the character really differs, and each changed URL must be
// refused.
TEST(PaymentUrl, AnyChangeBeforeTheChecksumIsRejected) {
    for (const auto& [url, legacy] : {std::pair{kLegacyUrl, true}, std::pair{kV2Url, false}}) {
        const std::size_t checksum_start = url.rfind('/') + 1;
        for (std::size_t i = std::string("qvl://").size(); i < checksum_start; ++i) {
            std::string changed = url;
            changed[i] = changed[i] == 'A' ? 'B' : 'A';
            EXPECT_EQ(QuarvelUtil::read_url(changed, legacy), kFailed) << changed;
        }
        std::string changed_checksum = url;
        // Flipping the low bit of the first checksum character changes the checksum without
        // touching the data.
        changed_checksum[checksum_start] ^= 1;
        EXPECT_EQ(QuarvelUtil::read_url(changed_checksum, legacy), kFailed);
    }
}

// substr(4) keeps the text from "//" on, so only the scheme name is replaced. Pieces are taken by
// position, so pieces appended after the checksum do not matter.
TEST(PaymentUrl, SchemeIsNotExaminedAndTrailingPiecesAreIgnored) {
    const std::string other_scheme = "web:" + kLegacyUrl.substr(4);
    EXPECT_EQ(QuarvelUtil::read_url(other_scheme), kDecoded);
    EXPECT_EQ(QuarvelUtil::protocol_controller("x:" + kV2Url.substr(4)), kDecoded);
    EXPECT_EQ(QuarvelUtil::read_url(kLegacyUrl + "/extra/pieces"), kDecoded);
}

// Reading a URL in the wrong form, with too few pieces, with a matching checksum over bytes that
// are not UTF-8, or with pieces that cannot be decoded, all give kFailed.
TEST(PaymentUrl, WrongFormOrMalformedUrlsGiveTheErrorMap) {
    const std::pair<std::string, bool> cases[] = {
        {kV2Url, true},
        {kLegacyUrl, false},
        {"", true},
        {"qvl://pay/a/1/", true},
        {"qvl://a/1/", false},
        {kLegacyUrl.substr(0, kLegacyUrl.rfind('/')), true},  // no checksum piece
        // valid checksums over data that is not UTF-8 (bytes ff fe)
        {"qvl://pay/" + kRecipient + "/1//|NZ/Rv{WPu#5;%Yx0Q)?2>Uf", true},
        {"qvl://" + kRecipient + "/1//__4=/i95Ojw==", false},
        // not decodable: a character outside Base85, a group beyond 32 bits, bad padding
        {"qvl://pay/a/1/\"/", true},
        {"qvl://pay/a/1/~~~~~/", true},
        {"qvl://a/1/YQ/", false},
    };
    for (const auto& [url, legacy] : cases) EXPECT_EQ(QuarvelUtil::read_url(url, legacy), kFailed) << url;
    for (const char* url : {"", "qvl:", "qvl:/", "qvl://pay"}) EXPECT_EQ(QuarvelUtil::protocol_controller(url), kFailed);
}

// Creation refuses a '/' in recipient or amount, which would shift the pieces, and operation or
// openfield text that is not valid UTF-8.
TEST(PaymentUrl, RefusesFieldsItCouldNotReadBack) {
    EXPECT_THROW(QuarvelUtil::create_qvl_url("a/b", "1", "", ""), ValueError);
    EXPECT_THROW(QuarvelUtil::create_qvl_url("a", "1/2", "", "", false), ValueError);
    EXPECT_THROW(QuarvelUtil::create_qvl_url("a", "1", "\xff", ""), ValueError);
    EXPECT_THROW(QuarvelUtil::create_qvl_url("a", "1", "", "\xc3"), ValueError);
}

// Worked rule from the table: 0.01 base, plus 0.00001 per openfield character, plus 1 when the
// openfield starts with "alias=", plus 10 for the exact operation "token:issue". For example,
// "alias=abc" with "token:issue" gives 0.01 + 0.00009 + 1 + 10 = 11.01009.
TEST(Fee, ExactDecimalTable) {
    const struct {
        std::string openfield, operation, fee;
    } cases[] = {
        {"", "", "0.01000000"},
        {std::string(250, 'x'), "", "0.01250000"},
        {"", "token:issue", "10.01000000"},
        {"alias=abc", "", "1.01009000"},
        {"alias=abc", "token:issue", "11.01009000"},
        {"\u00e9\u20ac\U0001F600", "", "0.01003000"},  // characters, not UTF-8 bytes
        {"x", "token:issue ", "0.01001000"},             // the operation must match exactly
        {"my alias=x", "", "0.01010000"},                // "alias=" only at the start
        {std::string(100000, 'x'), "", "1.01000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuarvelUtil::fee_for_tx(c.openfield, c.operation), c.fee) << c.openfield;
    // An openfield that is not valid UTF-8 cannot be counted in characters and throws.
    EXPECT_THROW(QuarvelUtil::fee_for_tx("\xff"), ValueError);
}

// Compared with exact double equality, so any change to the order of the arithmetic can break
// these values.
TEST(Supply, MatchesReferenceEvaluationExactly) {
    const std::pair<double, double> cases[] = {
        {800000, 12848000.440000001},   {1000000, 15736000.440000001}, {1450000, 21912250.44},
        {1450001, 21887586.109914456},  {2000000, 26333763.90991512},  {5000000, 43498113.90991512},
    };
    for (const auto& [height, supply] : cases) EXPECT_EQ(QuarvelUtil::height_to_supply(height), supply) << height;
}

// Lowercase hex of this length passes; the same address in uppercase, the empty text and a short
// word fail.
TEST(ValidAddress, FollowsTheSignatureSchemes) {
    EXPECT_TRUE(QuarvelUtil::valid_address(kRecipient));
    EXPECT_FALSE(QuarvelUtil::valid_address("4EDADAC9093D9326EE4B17F869B14F1A2534F96F9C5D7B48DC9ACAED"));
    EXPECT_FALSE(QuarvelUtil::valid_address(""));
    EXPECT_FALSE(QuarvelUtil::valid_address("pay"));
}

namespace {

// XORs every part into a zero buffer, byte by byte, over the first part's length; at() throws if a
// later part is shorter.
Bytes xor_all(const std::vector<Bytes>& parts) {
    Bytes out(parts.at(0).size(), 0);
    for (const Bytes& part : parts)
        for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= part.at(i);
    return out;
}

}  // namespace

// A 32-byte hex key split three ways gives three random 32-byte parts whose XOR is the key.
// condensate reproduces both the key and the hash that sublimate reported.
TEST(KeySplit, PartsXorToTheKeyAndRebuild) {
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff";
    const KeyParts split = QuarvelUtil::sublimate(key_hex, 3);
    EXPECT_EQ(split.count, 3u);
    ASSERT_EQ(split.parts.size(), 3u);
    for (const Bytes& part : split.parts) EXPECT_EQ(part.size(), 32u);
    EXPECT_NE(split.parts[0], split.parts[1]);  // random parts, not copies
    EXPECT_EQ(hex_encode(xor_all(split.parts)), key_hex);

    const RebuiltKey rebuilt = QuarvelUtil::condensate(split.parts);
    EXPECT_EQ(rebuilt.key, key_hex);  // not UTF-8: given back as hex
    EXPECT_EQ(rebuilt.hash, split.hash);
}

// A key that is an even count of hex digits, after whitespace is removed and in either case, is
// read as bytes. Anything else is read as its text. The rebuilt key comes back as text where the
// bytes are UTF-8, and as lowercase hex otherwise. The hash is pinned only where a value is
// listed.
TEST(KeySplit, KeyReadingAndHashMatchReference) {
    const struct {
        std::string key;
        std::string rebuilt;
        std::string hash;
    } cases[] = {
        {"quarvel", "quarvel", "3b1ee59e"},           // plain text
        {"71756172766531", "quarve1", ""},            // hex of ASCII comes back as the word
        {" DE adbe\tEF\n", "deadbeef", "eea3d3ea"},   // spaced hex, either case
        {"dead beef", "deadbeef", "eea3d3ea"},
        {"d eadbeef", "d eadbeef", ""},               // a space inside a pair: plain text
        {"deadbee", "deadbee", ""},                   // odd digit count: plain text
        {"  ", "  ", ""},                             // no pair at all: plain text
    };
    for (const auto& c : cases) {
        // Split into one and into two parts; the result must not depend on the count.
        for (std::size_t n : {1u, 2u}) {
            const KeyParts split = QuarvelUtil::sublimate(c.key, n);
            const RebuiltKey rebuilt = QuarvelUtil::condensate(split.parts);
            EXPECT_EQ(rebuilt.key, c.rebuilt) << c.key;
            EXPECT_EQ(rebuilt.hash, split.hash) << c.key;
            if (!c.hash.empty()) {
                EXPECT_EQ(split.hash, c.hash) << c.key;
            }
        }
    }
    // With a single part there is nothing to XOR against, so the part is the key bytes themselves.
    EXPECT_EQ(to_string(QuarvelUtil::sublimate("quarvel", 1).parts.at(0)), "quarvel");
}

// A count of zero, an empty key, no parts, or a later part shorter than the first all throw.
// Longer later parts are accepted: in the last line, 'a'^1 XOR 1 gives 'a' and the 0xff is
// ignored.
TEST(KeySplit, RefusesWhatCannotBeSplitOrRebuilt) {
    EXPECT_THROW(QuarvelUtil::sublimate("abc", 0), ValueError);
    EXPECT_THROW(QuarvelUtil::sublimate("", 2), ValueError);
    EXPECT_THROW(QuarvelUtil::condensate({}), ValueError);
    EXPECT_THROW(QuarvelUtil::condensate({Bytes{1, 2}, Bytes{3}}), ValueError);
    // longer parts are read over the first part's length only
    EXPECT_EQ(QuarvelUtil::condensate({Bytes{'a' ^ 1}, Bytes{1, 0xff}}).key, "a");
}
