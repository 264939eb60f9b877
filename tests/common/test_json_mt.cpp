/*
 * Checks float_repr's shortest round-trip text, json_dumps' compact, indented and key-sorted
 * output with its escaping rules, and the MT19937 generator against reference outputs from a
 * published test run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/json.h"
#include "common/mt19937.h"

using namespace qv;
using nlohmann::ordered_json;

TEST(FloatRepr, ShortestRoundTripForms) {
    // The cases show plain decimal from 1e-4 up to 1e15, with ".0" added to whole numbers. Outside
    // that range they use exponent form with a sign and at least two exponent digits: 1e-05 and
    // 1e+16.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {1e-08, "1e-08"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123.456, "123.456"},
        {-0.0, "-0.0"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5e-7, "-2.5e-07"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text);
}

TEST(JsonDumps, CompactKeepsOrderAndEscapes) {
    ordered_json j;
    j["z"] = 1;
    j["a"] = "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\x7f\x01\"\\\n";
    j["list"] = {true, nullptr, 2.0, -3};
    j["empty"] = ordered_json::object();
    EXPECT_EQ(json_dumps(j),
              R"({"z": 1, "a": "\u00e9\u2028\ud83d\ude00\u007f\u0001\"\\\n", "list": [true, null, 2.0, -3], "empty": {}})");
    JsonFormat utf8;
    utf8.ensure_ascii = false;
    EXPECT_EQ(json_dumps(ordered_json("\xc3\xa9\x7f"), utf8), "\"\xc3\xa9\x7f\"");
}

TEST(JsonDumps, IndentedAndSorted) {
    ordered_json j;
    j["b"] = ordered_json::array({1, ordered_json::object({{"k", "v"}})});
    j["a"] = ordered_json::array();
    JsonFormat f;
    f.indent = 4;
    f.sort_keys = true;
    // sort_keys puts "a" before "b" although "b" was inserted first. An empty array stays as [] on
    // one line, while non-empty containers open a new line for each element.
    EXPECT_EQ(json_dumps(j, f),
              "{\n    \"a\": [],\n    \"b\": [\n        1,\n        {\n            \"k\": \"v\"\n        }\n    ]\n}");
}

TEST(JsonDumps, RefusesInvalidUtf8) { EXPECT_THROW(json_dumps(ordered_json("\xff")), ValueError); }

// Reference output of the authors' mt19937ar test program for init_by_array({0x123, 0x234, 0x345, 0x456}).
TEST(MT19937, ReferenceInitByArray) {
    const std::uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
    MT19937 mt{std::span<const std::uint32_t>(key)};
    const std::uint32_t expected[] = {1067595299u, 955945823u,  477289528u, 4107218783u, 4228976476u,
                                      3344332714u, 3355579695u, 227628506u, 810200273u,  2591290167u};
    // After these 10 outputs, the loop discards 989 more, so the next call returns the 1000th
    // output.
    for (std::uint32_t e : expected) EXPECT_EQ(mt.next_u32(), e);
    // the 1000th output of the same run
    for (int i = 10; i < 999; ++i) mt.next_u32();
    EXPECT_EQ(mt.next_u32(), 3460025646u);
}
