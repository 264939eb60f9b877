// The utility commands of quarvel-cli, run as a separate process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_runner.h"

using qv::test::CliResult;
using qv::test::run_cli;

namespace {

// Reference URLs from tests/util/make_vectors.py.
const std::string kRecipient = "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed";
const std::string kLegacyUrl =
    "qvl://pay/4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed/1.50000000/bZ={AZaQ>wVQzC~WpV/"
    "Xk~0{Zy@4=taWm4/io;(re#rT72YE~m$cj8a";
const std::string kV2Url =
    "qvl://4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed/1.50000000/dG9rZW46dHJhbnNmZXI=/"
    "aGVsbG8g4oKsdXJv/yzopvQ==";
const std::string kDecoded = "{\"recipient\": \"" + kRecipient +
                             "\", \"amount\": \"1.50000000\", \"operation\": \"token:transfer\", "
                             "\"openfield\": \"hello \\u20acuro\"}\n";

}  // namespace

TEST(CliUtil, CommandTable) {
    const struct {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"url-create", "--recipient", kRecipient, "--amount", "1.50000000", "--operation", "token:transfer",
          "--openfield", "hello \u20acuro"},
         kLegacyUrl + "\n", "", 0},
        {{"url-create", "--recipient", kRecipient, "--amount", "1.50000000", "--operation", "token:transfer",
          "--openfield", "hello \u20acuro", "--v2"},
         kV2Url + "\n", "", 0},
        {{"url-create", "--recipient", "a/b", "--amount", "1"}, "", "Recipient must not contain '/'\n", 1},
        {{"url-read", kLegacyUrl}, kDecoded, "", 0},
        {{"url-read", kV2Url, "--v2"}, kDecoded, "", 0},
        {{"url-read", kV2Url, "--auto"}, kDecoded, "", 0},
        {{"url-read", kLegacyUrl, "--v2"}, "{\"Error\": \"Checksum failed\"}\n", "", 0},
        {{"fee"}, "0.01000000\n", "", 0},
        {{"fee", "--openfield", "alias=abc", "--operation", "token:issue"}, "11.01009000\n", "", 0},
        {{"supply", "1450001"}, "21887586.109914456\n", "", 0},
        {{"amount", "2.5", "--leading", "6"}, "     2.500\n", "", 0},
        {{"amount", "2.675", "--decimals", "2"}, "2.67\n", "", 0},
        {{"amount", "abc"}, "", "Amount is not a number: 'abc'\n", 1},
        {{"sublimate", "--key", "71756172766531", "--parts", "1"},
         "{\"count\": 1, \"parts\": [\"71756172766531\"], \"hash\": \"4b2ec66e\"}\n", "", 0},
        {{"sublimate", "--key", "abc", "--parts", "0"}, "", "Number of parts must be at least 1\n", 1},
        {{"condensate", "0f0f", "7e7a"}, "{\"key\": \"qu\", \"hash\": \"e66e3b1f\"}\n", "", 0},
        {{"condensate", "0f0f", "7e"}, "", "Part 2 is shorter than the first part\n", 1},
        {{"condensate", "0f0f", "xy"}, "", "Part 2 is not hexadecimal\n", 1},
        {{"format-tx", "--display", "--tx", R"([1, 0, "a", "b", "2", "sig", "pk", "bh", "", "0", "0", "d"])"},
         R"({"block_height": 1, "timestamp": 0, "address": "a", "recipient": "b", "amount": "2.000", )"
         R"("signature": "sig", "public_key": "pk", "block_hash": "bh", "fee": "0.000", "reward": "0", )"
         R"("operation": "", "openfield": "d", "txid": "sig", "datetime": "1970-01-01 00:00:00"})"
         "\n",
         "", 0},
        {{"format-tx", "--tx", "[1, 2"}, "", "Transaction is not valid JSON\n", 1},
        {{"format-tx", "--tx", "[1, 2]"}, "", "Transaction has no signature\n", 1},
    };
    for (const auto& c : cases) {
        const CliResult run = run_cli(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
        EXPECT_EQ(run.status, c.status) << c.args[0];
    }
}

TEST(CliUtil, SplitKeyRebuildsThroughCondensate) {
    const std::string key = "00ff10203040506070809a0b0c0d0e0f";
    const CliResult split = run_cli({"sublimate", "--key", key, "--parts", "3"});
    ASSERT_EQ(split.status, 0) << split.err;
    const auto parsed = nlohmann::json::parse(split.out);
    ASSERT_EQ(parsed["parts"].size(), 3u);

    std::vector<std::string> args{"condensate"};
    for (const auto& part : parsed["parts"]) args.push_back(part.get<std::string>());
    const CliResult rebuilt = run_cli(args);
    EXPECT_EQ(rebuilt.out, "{\"key\": \"" + key + "\", \"hash\": \"" + parsed["hash"].get<std::string>() + "\"}\n");
}
