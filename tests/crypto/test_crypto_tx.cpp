#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "client/crypto_tx.h"
#include "client/unicode_printable.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "vectors.h"

using namespace qv;
using qv::test::crypto_vectors;

namespace {

std::string buffer_of(const Transaction& tx) { return to_string(stringify_transaction(tx)); }

// The reference transaction, sent from the given address.
Transaction reference_tx(const std::string& sender) {
    const auto& t = crypto_vectors().at("transaction");
    return {t.at("timestamp"), sender, t.at("recipient"), t.at("amount"), t.at("operation"), t.at("openfield")};
}

const nlohmann::json& signature_vector(const char* scheme) { return crypto_vectors().at("signatures").at(scheme); }

RsaKey reference_rsa_key() { return RsaKey::from_pem(crypto_vectors().at("rsa").at("pkcs1_pem").get<std::string>()); }

}  // namespace

TEST(FormatTransaction, FixedDecimalsOfTheBinaryValue) {
    struct Case {
        double timestamp;
        double amount;
        const char* timestamp_text;
        const char* amount_text;
    };
    const Case cases[] = {
        {1700000000.5, 1.5, "1700000000.50", "1.50000000"},
        {1700000000.125, 0.1, "1700000000.12", "0.10000000"},  // an exact tie goes to the even digit
        {1700000000.375, 1.000000005, "1700000000.38", "1.00000000"},  // 1.000000005 lies just below the half
        {2.675, 0.001953125, "2.67", "0.00195312"},  // 2.675 lies below the half; 1/512 is a tie
        {1.005, 0.005859375, "1.00", "0.00585938"},  // 3/512 is a tie with an odd last digit
        {0, 1e22, "0.00", "10000000000000000000000.00000000"},       // never an exponent
        {-0.0, -1e-9, "-0.00", "-0.00000000"},
    };
    for (const auto& c : cases) {
        const auto f = format_transaction({c.timestamp, "S", "R", c.amount, "op", "data"});
        EXPECT_EQ(f, (FormattedTransaction{c.timestamp_text, "S", "R", c.amount_text, "op", "data"}));
    }
}

TEST(FormatTransaction, RefusesNumbersThatAreNotFinite) {
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (const double value : bad) {
        EXPECT_THROW(format_transaction({value, "S", "R", 1.0, "", ""}), ValueError);
        EXPECT_THROW(stringify_transaction({1.0, "S", "R", value, "", ""}), ValueError);
        EXPECT_THROW(sign_rsa({value, "S", "R", 1.0, "", ""}, reference_rsa_key(), ""), ValueError);
    }
}

TEST(SigningBuffer, ExampleTransaction) {
    EXPECT_EQ(buffer_of({1700000000.5, "S", "R", 1.5, "", ""}), "('1700000000.50', 'S', 'R', '1.50000000', '', '')");
}

TEST(SigningBuffer, QuotesEveryFieldWithTheSameRules) {
    EXPECT_EQ(buffer_of({1.0, "it's", R"(a"b)", 2.0, "x\ny", "\\"}),
              R"(('1.00', "it's", 'a"b', '2.00000000', 'x\ny', '\\'))");
}

// Expected texts were checked against an independent implementation of these quoting
// rules running on the Unicode 13.0 database.
TEST(QuoteBufferText, DelimitersEscapesAndUnicode13Printability) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"S", "'S'"},
        {"it's", R"("it's")"},                              // apostrophe only: double quotes
        {R"(say "hi")", R"('say "hi"')"},                   // double quote only: kept as it is
        {R"(it's "x")", R"('it\'s "x"')"},                  // both: apostrophes escaped
        {R"(\')", R"("\\'")"},
        {"a\nb\tc\rd\\e", R"('a\nb\tc\rd\\e')"},
        {std::string("\0\x01\x1f\x7f ~", 6), R"('\x00\x01\x1f\x7f ~')"},
        // U+0080, U+009F (controls), U+00A0 (no-break space), U+00AD (format), U+00FF
        {"\xc2\x80\xc2\x9f\xc2\xa0\xc2\xad\xc3\xbf", "'\\x80\\x9f\\xa0\\xad\xc3\xbf'"},
        {"h\u00e9llo \u65e5\u672c\u8a9e", "'h\u00e9llo \u65e5\u672c\u8a9e'"},
        // unassigned, new in Unicode 14 (so unassigned in 13), line and paragraph
        // separators, ideographic space, byte order mark, private use
        {"\u0378\u061d\u2028\u2029\u3000\ufeff\ue000", R"('\u0378\u061d\u2028\u2029\u3000\ufeff\ue000')"},
        {"\ud7ff\uf8ff\ufffd\ufffe", "'\\ud7ff\\uf8ff\ufffd\\ufffe'"},
        // an emoji, a symbol new in Unicode 13 (printable), one new in Unicode 14 (not yet)
        {"\U0001f600\U0001fb00\U0001f6dd", "'\U0001f600\U0001fb00\\U0001f6dd'"},
        {"\U000e0001\U0010ffff", R"('\U000e0001\U0010ffff')"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_buffer_text(text), quoted) << hex_encode(as_bytes(text));
}

TEST(QuoteBufferText, RefusesInvalidUtf8) {
    // a stray continuation byte, a truncated sequence, an overlong slash, an encoded surrogate
    for (const char* bad : {"\x80", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        EXPECT_THROW(quote_buffer_text(bad), ValueError) << hex_encode(as_bytes(bad));
        EXPECT_THROW(stringify_transaction({1.0, "S", "R", 1.0, "", bad}), ValueError);
    }
}

TEST(UnicodePrintable, TableEdges) {
    const std::pair<char32_t, bool> cases[] = {
        {0x0000, false},  {0x001f, false},  {0x0020, true},    {0x007e, true},    {0x007f, false},
        {0x00a0, false},  {0x00a1, true},   {0x00ac, true},    {0x00ad, false},   {0x00ae, true},
        {0xd800, false},  {0xdfff, false},  {0x3134a, true},   {0x3134b, false},  {0xe0100, true},
        {0xe01ef, true},  {0xe01f0, false}, {0x10ffff, false}, {0x110000, false}, {0xffffffff, false},
    };
    for (const auto& [cp, printable] : cases) EXPECT_EQ(unicode_is_printable(cp), printable) << std::hex << static_cast<unsigned long>(cp);
}

TEST(RsaKey, ImportsBothPemFormsAndExportsCanonicalTexts) {
    const auto& ref = crypto_vectors().at("rsa");
    for (const char* form : {"pkcs1_pem", "pkcs8_pem"}) {
        const RsaKey key = RsaKey::from_pem(ref.at(form).get<std::string>());
        ASSERT_FALSE(key.empty());
        EXPECT_EQ(key.public_pem(), ref.at("public_pem")) << form;
        EXPECT_EQ(key.private_pem(), ref.at("pkcs1_pem")) << form;
        EXPECT_EQ(hex_encode(sha224(as_bytes(key.public_pem()))), ref.at("address"));
    }
}

TEST(RsaKey, RefusesWhatIsNotAnRsaPrivateKey) {
    const auto& ref = crypto_vectors().at("rsa");
    std::string corrupted = ref.at("pkcs1_pem");
    corrupted.replace(40, 8, "AAAAAAAA");
    const std::string bad[] = {"", "not a key", ref.at("public_pem"), ref.at("ec_pkcs8_pem"), corrupted};
    for (const auto& text : bad) EXPECT_THROW(RsaKey::from_pem(text), ValueError) << text;
}

TEST(RsaKey, EmptyKeyRefusesEveryOperation) {
    const RsaKey key;
    EXPECT_TRUE(key.empty());
    EXPECT_THROW(key.public_pem(), RuntimeError);
    EXPECT_THROW(key.private_pem(), RuntimeError);
    EXPECT_THROW(key.sign_sha1(as_bytes("x")), RuntimeError);
    EXPECT_THROW(sign_with_key(reference_tx("S"), key), RuntimeError);
}

TEST(SignWithKey, MatchesReferenceSignature) {
    const auto& ref = signature_vector("rsa");
    const Transaction tx = reference_tx(ref.at("address"));
    EXPECT_EQ(hex_encode(stringify_transaction(tx)), ref.at("buffer_hex"));
    const RsaKey key = reference_rsa_key();
    EXPECT_EQ(sign_with_key(tx, key), ref.at("signature").get<std::string>());
    EXPECT_EQ(sign_with_key(tx, key), sign_with_key(tx, key));
}

TEST(SignWithKey, DamagedKeyIsAnError) {
    const RsaKey damaged = RsaKey::from_pem(crypto_vectors().at("rsa").at("damaged_pkcs1_pem").get<std::string>());
    EXPECT_THROW(sign_with_key(reference_tx("S"), damaged), RuntimeError);
    EXPECT_THROW(sign_rsa(reference_tx("S"), damaged, "pk"), RuntimeError);
}

TEST(SignRsa, SubmittedTransactionWithShortestTimestamp) {
    const auto& ref = signature_vector("rsa");
    const auto submitted = sign_rsa(reference_tx(ref.at("address")), reference_rsa_key(),
                                    ref.at("public_key_field").get<std::string>());
    ASSERT_TRUE(submitted);
    EXPECT_EQ(*submitted, ref.at("submitted").get<SubmittedTransaction>());

    Transaction whole = reference_tx("S");
    whole.timestamp = 1700000000.0;
    EXPECT_EQ(sign_rsa(whole, reference_rsa_key(), "pk")->at(0), "1700000000.0");
}

TEST(SignRsa, RefusesMissingKeyAndNonUtf8PublicKey) {
    try {
        sign_rsa(reference_tx("S"), RsaKey(), "pk");
        FAIL() << "an empty key was accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "The wallet is locked, you need to provide a decrypted key");
    }
    EXPECT_THROW(sign_rsa(reference_tx("S"), reference_rsa_key(), "\xff"), ValueError);
}

TEST(SignWithCurveKeys, MatchReferenceSignatures) {
    const auto& keys = crypto_vectors().at("keygen");
    struct Case {
        const char* scheme;
        std::string (*sign)(const Transaction&, const std::string&);
    };
    for (const Case c : {Case{"ecdsa", sign_with_ecdsa_key}, Case{"ed25519", sign_with_ed25519_key}}) {
        const auto& ref = signature_vector(c.scheme);
        const std::string private_key = keys.at(c.scheme).at("private_key");
        const Transaction tx = reference_tx(ref.at("address"));
        EXPECT_EQ(hex_encode(stringify_transaction(tx)), ref.at("buffer_hex")) << c.scheme;
        EXPECT_EQ(c.sign(tx, private_key), ref.at("signature")) << c.scheme;
        // Upper-case hexadecimal is the same key.
        std::string upper = private_key;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(c.sign(tx, upper), ref.at("signature")) << c.scheme;

        try {
            c.sign(tx, "");
            ADD_FAILURE() << c.scheme << " signed with an empty key";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "The wallet is locked, you need to provide a decrypted key");
        }
        EXPECT_ANY_THROW(c.sign(tx, std::string(64, 'z'))) << c.scheme;
    }
    EXPECT_ANY_THROW(sign_with_ecdsa_key(reference_tx("S"), std::string(64, '0')));  // zero is no key
}

TEST(PkToSigner, SignerMapsOfGivenAndRandomKeys) {
    const auto& keys = crypto_vectors().at("keygen");
    struct Case {
        const char* scheme;
        nlohmann::ordered_json (*to_signer)(const std::string&);
        const char* type;
    };
    for (const Case c : {Case{"ecdsa", ecdsa_pk_to_signer, "ECDSA"}, Case{"ed25519", ed25519_pk_to_signer, "ED25519"}}) {
        const auto& ref = keys.at(c.scheme);
        const auto map = c.to_signer(ref.at("private_key"));
        std::vector<std::string> names;
        for (const auto& item : map.items()) names.push_back(item.key());
        EXPECT_EQ(names, (std::vector<std::string>{"address", "private_key", "public_key", "compressed", "type",
                                                   "sub_type"}));
        EXPECT_EQ(map.at("address"), ref.at("address"));
        EXPECT_EQ(map.at("private_key"), ref.at("private_key"));
        EXPECT_EQ(map.at("public_key"), ref.at("public_key"));
        EXPECT_EQ(map.at("type"), c.type);
        EXPECT_EQ(map.at("sub_type"), "MAINNET_REGULAR");

        const auto first = c.to_signer("");
        const auto second = c.to_signer("");
        EXPECT_EQ(first.at("private_key").get<std::string>().size(), 64u);
        EXPECT_NE(first.at("private_key"), second.at("private_key"));
    }
}
