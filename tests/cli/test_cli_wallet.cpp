// The wallet commands of quarvel-cli, run as a separate process on a temporary wallet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli_runner.h"

using namespace qv::test;
using nlohmann::json;

TEST(CliWallet, ScriptedWalletSession) {
    char tmpl[] = "/tmp/qv-cli-wallet-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string wallet = (dir / "wallet.json").string();
    const std::string pw = (dir / "pw").string();
    const std::string bad = (dir / "bad").string();
    std::ofstream(pw) << "master\n";
    std::ofstream(bad) << "nope";
    const std::string key = "0000000000000000000000000000000000000000000000000000000000000001";
    const std::string address = "QVL1RL9FbLUNvdkzJ1vsRzB4dZ2grFACgpwrf";

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_contains;  // or the error text when status is 1
    } steps[] = {
        {{"wallet-info", "--file", wallet}, 1, "No wallet file at '" + wallet + "'"},
        {{"wallet-import-key", "--file", wallet, "--type", "ECDSA", "--private-key", key, "--label", "one"},
         0,
         R"({"address": ")" + address + R"(", "label": "one", "type": "ECDSA"})"},
        {{"wallet-import-key", "--file", wallet, "--type", "ECDSA", "--private-key", key}, 1, "Duplicate address"},
        {{"wallet-import-key", "--file", wallet, "--type", "ED25519", "--private-key", "12"},
         1,
         "Error importing the ED25519 pk, len != 64"},
        {{"wallet-new-address", "--file", wallet, "--type", "DSA"},
         1,
         "Only RSA, ECDSA and ED25519 are available for now"},
        {{"wallet-new-address", "--file", wallet, "--type", "ED25519", "--label", "two"}, 0, R"("type": "ED25519")"},
        {{"wallet-encrypt", "--file", wallet, "--password-file", pw}, 0, R"({"encrypted": true, "count": 2})"},
        {{"wallet-info", "--file", wallet, "--password-file", bad}, 1, "Password does not seem to match"},
        {{"wallet-set-label", "--file", wallet, "--password-file", pw, "--address", address, "--label", "uno"},
         0,
         R"("label": "uno")"},
        {{"wallet-set-label", "--file", wallet, "--password-file", pw, "--address", "QVL1x", "--label", "x"},
         1,
         "Address QVL1x is not in this wallet"},
        {{"wallet-info", "--file", wallet, "--password-file", pw}, 0, R"("encrypted": true, )"},
    };
    for (const auto& step : steps) {
        const auto run = run_cli(step.args);
        EXPECT_EQ(run.status, step.status) << step.args[0] << ": " << run.out << run.err;
        const std::string& text = step.status == 0 ? run.out : run.err;
        EXPECT_NE(text.find(step.out_contains), std::string::npos) << step.args[0] << ": " << text;
    }
    const auto info = json::parse(run_cli({"wallet-info", "--file", wallet, "--password-file", pw}).out);
    ASSERT_EQ(info["addresses"].size(), 2u);
    EXPECT_EQ(info["addresses"][0]["label"], "uno");
    // no private key ever reaches standard output
    EXPECT_EQ(info.dump().find("private_key"), std::string::npos);
    std::filesystem::remove_all(dir);
}
