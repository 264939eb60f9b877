/*
 * Tests AmountFormatter, which renders a double or a decimal text as fixed-point text, and
 * TxFormatter, which turns a node transaction list into a named JSON object, with an optional
 * display form. The amount cases pin down three things: rounding follows the double's exact binary
 * value, with ties going to even; values that have no positional short form get a fallback text;
 * and a leading width pads the result. The transaction cases start from one twelve-element fixture
 * array and check key order, the derived txid, datetime conversion, and which inputs throw
 * ValueError in plain or display mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "client/format.h"
#include "common/errors.h"

using namespace qv;
using Json = nlohmann::ordered_json;

// Each row gives amount, decimals, leading width and expected text. Examples: 2.675 is stored just
// below the tie and gives 2.67, while 0.125 is an exact tie and goes to even, giving 0.12.
TEST(AmountFormatter, ReferenceTable) {
    // Expected texts from make_vectors.py (Python's round and repr).
    const struct {
        double amount;
        // Leading works as a width. The text is right-aligned in leading + decimals + 1
        // characters, so 2.5 with 3 and 6 is padded to ten. A longer text such as 1234.500 with
        // width five is not cut.
        int decimals, leading;
        const char* text;
    } cases[] = {
        {12.5, 3, 0, "12.500"},
        {0.0005, 3, 0, "0.001"},
        {9.9995, 3, 0, "9.999"},
        {-1, 3, 0, "-1.000"},
        {2.675, 2, 0, "2.67"},
        {0.125, 2, 0, "0.12"},
        {-0.0001, 3, 0, "-0.000"},
        {1e16, 3, 0, "0.000"},
        {9999999999999998.0, 3, 0, "9999999999999998.000"},
        {123456789012.3456, 3, 0, "123456789012.346"},
        {1234567890123.4565, 3, 0, "1234567890123.457"},
        {999999999999999.9, 3, 0, "999999999999999.900"},
        {5e14 + 0.1, 3, 0, "500000000000000.100"},  // C's %.3f would give ...125
        {123456789012345.67, 3, 0, "123456789012345.670"},
        {4503599627370495.5, 0, 0, "4503599627370496.0"},
        {0.1 + 0.2, 17, 0, "0.30000000000000004"},
        {1e-05, 5, 0, "0.00001"},  // positional, never "1e-05"
        {2.5, 0, 0, "2.0"},
        {3.5, 0, 0, "4.0"},
        {2.5, 3, 6, "     2.500"},
        {-2.5, 3, 6, "    -2.500"},
        {1234.5, 3, 1, "1234.500"},
        {1e-300, 3, 0, "0.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AmountFormatter(c.amount).to_string(c.decimals, c.leading), c.text) << c.amount;
}

// Magnitudes of 1e16 and above, NaN and both infinities give the same fallback text, whatever
// decimals and leading are passed.
TEST(AmountFormatter, NoShortFormGivesFallback) {
    for (double amount : {-1e16, 1e300, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(AmountFormatter(amount).to_string(), "0.000") << amount;
        EXPECT_EQ(AmountFormatter(amount).to_string(8, 4), "0.000") << amount;
    }
}

// Below 10^12 the three-decimal text has the digits of C's "%.3f" (glibc's printf is
// exact and rounds ties to even).
TEST(AmountFormatter, AgreesWithPrintfBelow1e12) {
    // A fixed seed makes every run draw the same amounts, so a failure reproduces.
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> scale(-4, 12);
    for (int i = 0; i < 20000; ++i) {
        // Covers magnitudes from about 1e-4 up to 1e12, with both signs.
        double amount = mantissa(rng) * std::pow(10.0, scale(rng));
        // Multiples of 1/2000 (0.0005) sit exactly on a three-decimal tie when representable,
        // which tests the tie and binary-value rules.
        if (i % 4 == 0) amount = std::round(amount * 2000) / 2000;  // many near-ties
        if (std::fabs(amount) >= 1e12) continue;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.3f", amount);
        // ASSERT stops at the first mismatch rather than reporting thousands.
        ASSERT_EQ(AmountFormatter(amount).to_string(), expected) << amount;
    }
}

// Text input: surrounding whitespace, a leading plus and exponents are accepted, and "nan" reaches
// the fallback. Empty text, trailing junk, a comma, hex, doubled signs and an exponent that
// overflows all throw ValueError.
TEST(AmountFormatter, ReadsDecimalTexts) {
    EXPECT_EQ(AmountFormatter("12.5").to_string(), "12.500");
    EXPECT_EQ(AmountFormatter(" +1.00000000\n").to_string(), "1.000");
    EXPECT_EQ(AmountFormatter("-0.0005").to_string(), "-0.001");
    EXPECT_EQ(AmountFormatter("1e3").to_string(), "1000.000");
    EXPECT_EQ(AmountFormatter("nan").to_string(), "0.000");
    for (const char* bad : {"", " ", "abc", "1.5x", "1,5", "+-1", "0x10", "1e999"})
        EXPECT_THROW(AmountFormatter{std::string_view(bad)}, ValueError) << bad;
}

// The fixture holds one complete transaction; a test changes single positions of tx before
// formatting.
class TxFormatterTest : public ::testing::Test {
protected:
    // A node transaction: height, timestamp, sender, recipient, amount, signature,
    // public key, block hash, fee, reward, operation, data.
    Json tx = Json::array({812345, "1700000000.99", "sender", "recipient", "1.23450000", std::string(60, 's') + "tail",
                           "pubkey", "blockhash", "0.01000000", "0", "0", "hello"});

    // Returns a new array of the first count elements, used to build lists that are too short.
    Json first(std::size_t count) const { return Json(tx.begin(), tx.begin() + static_cast<long>(count)); }
};

// The txid is the first 56 characters of the signature. Here that is the 60 's' characters cut to
// 56, so "tail" is dropped.
TEST_F(TxFormatterTest, NamesFieldsAndAddsTxid) {
    const Json out = TxFormatter(tx).to_json();
    const Json expected = {{"block_height", 812345}, {"timestamp", "1700000000.99"}, {"address", "sender"},
                           {"recipient", "recipient"}, {"amount", "1.23450000"},
                           {"signature", std::string(60, 's') + "tail"}, {"public_key", "pubkey"},
                           {"block_hash", "blockhash"}, {"fee", "0.01000000"}, {"reward", "0"},
                           {"operation", "0"}, {"openfield", "hello"}, {"txid", std::string(56, 's')}};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.dump(), expected.dump());  // keys in this order
}

// The display form keeps the thirteen plain keys, adds datetime last, and rewrites amount and fee
// to three decimals and an operation of "0" to empty text.
TEST_F(TxFormatterTest, DisplayForm) {
    const Json out = TxFormatter(tx).to_json(true);
    EXPECT_EQ(out["datetime"], "2023-11-14 22:13:20");  // fraction dropped, not rounded
    EXPECT_EQ(out["amount"], "1.234");                   // 1.2345 is stored just below the tie
    EXPECT_EQ(out["fee"], "0.010");
    EXPECT_EQ(out["operation"], "");
    EXPECT_EQ(out.size(), 14u);
    EXPECT_EQ(std::prev(out.end()).key(), "datetime");
}

// An empty fee becomes the number 0 in the plain form and is formatted like any amount in the
// display form.
TEST_F(TxFormatterTest, EmptyFeeBecomesZero) {
    tx[8] = "";
    EXPECT_EQ(TxFormatter(tx).to_json()["fee"], 0);
    EXPECT_EQ(TxFormatter(tx).to_json(true)["fee"], "0.000");
}

// Numeric timestamps and numeric strings are both accepted. A fractional time goes down to the
// whole second below, so -1.5 becomes -2.
TEST_F(TxFormatterTest, DatetimeOfNumericTimestamps) {
    const std::pair<Json, const char*> cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1.5, "1969-12-31 23:59:58"},  // whole seconds downwards, as a calendar does
        {253402300799.0, "9999-12-31 23:59:59"},
        {"1e9", "2001-09-09 01:46:40"},
    };
    for (const auto& [timestamp, datetime] : cases) {
        tx[1] = timestamp;
        EXPECT_EQ(TxFormatter(tx).to_json(true)["datetime"], datetime) << timestamp;
    }
}

// Each field is needed at a different step. The constructor needs the signature at index 5 for the
// txid, plain to_json needs the fee at index 8, and the display form needs the operation at index
// 10.
TEST_F(TxFormatterTest, ExtraElementsDroppedShortListsFail) {
    tx.push_back("extra");
    const Json long_out = TxFormatter(tx).to_json();
    EXPECT_EQ(long_out.size(), 13u);
    EXPECT_FALSE(long_out.contains("extra"));

    const Json no_operation = first(10);
    EXPECT_EQ(TxFormatter(no_operation).to_json().size(), 11u);  // 10 fields and txid
    EXPECT_THROW(TxFormatter(no_operation).to_json(true), ValueError);

    EXPECT_THROW(TxFormatter(first(8)).to_json(), ValueError);  // no fee
    EXPECT_THROW(TxFormatter{first(5)}, ValueError);            // no signature
    EXPECT_THROW(TxFormatter{Json::object()}, ValueError);
}

// Only the display form parses timestamp, amount and fee, so values that are not numbers, or are
// out of calendar range, pass in plain form and throw in display form.
TEST_F(TxFormatterTest, DisplayRefusesValuesThatAreNotNumbers) {
    const std::pair<std::size_t, Json> cases[] = {
        {1, "soon"}, {1, nullptr}, {1, 1e300}, {1, -62135596801.0}, {4, "lots"}, {4, true}, {8, "x"},
    };
    for (const auto& [position, value] : cases) {
        Json bad = tx;
        bad[position] = value;
        EXPECT_NO_THROW(TxFormatter(bad).to_json());
        EXPECT_THROW(TxFormatter(bad).to_json(true), ValueError) << position << " " << value;
    }
    // A signature that is not a string fails already in the constructor.
    tx[5] = 12;
    EXPECT_THROW(TxFormatter{tx}, ValueError);
}

// The 56 limit counts UTF-8 characters: 55 'a' plus two two-byte characters keeps exactly one of
// them. A shorter signature is returned whole.
TEST_F(TxFormatterTest, TxidCountsCharacters) {
    tx[5] = std::string(55, 'a') + "\u00e9\u00e9";
    EXPECT_EQ(TxFormatter(tx).txid(), std::string(55, 'a') + "\u00e9");
    tx[5] = "short";
    EXPECT_EQ(TxFormatter(tx).txid(), "short");
}
