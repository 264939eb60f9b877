// The message commands of quarvel-cli, run as a separate process.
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
using qv::test::write_temp_file;

namespace {

using nlohmann::json;

// Envelopes and signatures made with independent libraries (tests/data/messages/).
const json& vectors() {
    // Parsed on the first call and kept for the whole process, so the file is read once.
    static const json v = [] {
        std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/messages/vectors.json");
        return json::parse(in);
    }();
    return v;
}

// at throws when the name is missing, and get throws when the value is not a string, so a bad
// vector file stops the test.
std::string vec(const char* name) { return vectors().at(name).get<std::string>(); }

// The first vector of a scheme in a list of vectors: {"scheme" or "type", "message", ...}.
const json& first_of(const char* list, const char* field, const std::string& scheme) {
    // Returns the first entry whose field equals the scheme. The reference stays valid because the
    // parsed vectors live until the process ends.
    for (const json& v : vectors().at(list)) {
        if (v.at(field) == scheme) return v;
    }
    throw std::runtime_error("no vector for " + scheme);
}

}  // namespace

// Both key files end in a line feed, so the commands must accept a trailing line feed in a key
// file.
TEST(CliMessages, Commands) {
    const std::string rsa_file = write_temp_file("cli_messages_rsa.pem", vec("rsa_private_pem") + "\n");
    const std::string ecdsa_file = write_temp_file("cli_messages_ecdsa.key", vec("ecdsa_private") + "\n");
    // For decryption, the full ED25519 private key is the seed followed by the public key; the
    // signing case gives the seed alone.
    const std::string ed_full = vec("ed25519_seed") + vec("ed25519_public");
    const json& rsa_sig = first_of("signatures", "type", "RSA");
    const json& ecdsa_sig = first_of("signatures", "type", "ECDSA");
    const json& ed_sig = first_of("signatures", "type", "ED25519");
    const json& rsa_env = first_of("envelopes", "scheme", "RSA");
    const json& ecdsa_env = first_of("envelopes", "scheme", "ECDSA");
    const json& ed_env = first_of("envelopes", "scheme", "ED25519");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output, line feed included
        std::string err;  // standard error
    };
    // The first case gives no --type and still signs with the RSA file. The ECDSA envelope is
    // passed with an enc=bmsg= prefix and must still decrypt. The failing cases cover an unknown
    // key type, an ED25519 key of 100 characters, an RSA envelope given an ECDSA key, a public key
    // whose first two characters are replaced by 04, and an empty public key.
    const Case cases[] = {
        {{"sign-message", "--private-key-file", rsa_file, "--message", rsa_sig.at("message")},
         0, rsa_sig.at("signature").get<std::string>() + "\n", ""},
        {{"sign-message", "--type", "ECDSA", "--private-key-file", ecdsa_file, "--message", ecdsa_sig.at("message")},
         0, ecdsa_sig.at("signature").get<std::string>() + "\n", ""},
        {{"sign-message", "--type", "ED25519", "--private-key", vec("ed25519_seed"), "--message", ed_sig.at("message")},
         0, ed_sig.at("signature").get<std::string>() + "\n", ""},
        {{"sign-message", "--type", "DSA", "--private-key", "00", "--message", "m"}, 1, "", "Unsupported key type DSA\n"},
        {{"decrypt-message", "--type", "RSA", "--private-key-file", rsa_file, "--envelope", rsa_env.at("envelope")},
         0, rsa_env.at("message").get<std::string>() + "\n", ""},
        {{"decrypt-message", "--type", "ECDSA", "--private-key", vec("ecdsa_private"), "--envelope",
          "enc=bmsg=" + ecdsa_env.at("envelope").get<std::string>()},
         0, ecdsa_env.at("message").get<std::string>() + "\n", ""},
        {{"decrypt-message", "--type", "ED25519", "--private-key", ed_full, "--envelope", ed_env.at("envelope")},
         0, ed_env.at("message").get<std::string>() + "\n", ""},
        {{"decrypt-message", "--type", "ED25519", "--private-key", std::string(100, 'a'), "--envelope",
          ed_env.at("envelope")},
         1, "", "Invalid ED25519 private key length\n"},
        {{"decrypt-message", "--type", "ECDSA", "--private-key", vec("ecdsa_private"), "--envelope",
          rsa_env.at("envelope")},
         1, "", "This message needs an RSA private key\n"},
        {{"encrypt-message", "--public-key", "04" + vec("ecdsa_public").substr(2), "--message", "m"},
         1, "", "Unsupported public key encoding\n"},
        {{"encrypt-message", "--public-key", "", "--message", "m"}, 1, "", "Recipient public key not found\n"},
    };
    for (const auto& c : cases) {
        const CliResult run = run_cli(c.args);
        // The status check also prints standard error, so a failing command shows its message.
        EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[2] << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args[2];
    }
    std::remove(rsa_file.c_str());
    std::remove(ecdsa_file.c_str());
}

// A round trip for each scheme: encrypt to the public key, decrypt with the matching private key,
// and expect the same text back.
TEST(CliMessages, EncryptThenDecrypt) {
    // Unlike the key file of the first test, this one has no trailing line feed.
    const std::string rsa_file = write_temp_file("cli_messages_rsa2.pem", vec("rsa_private_pem"));
    // Non-ASCII letters, an apostrophe and double quotes check that shell quoting and the envelope
    // both keep the text intact.
    const std::string message = "Gr\u00fc\u00dfe, it's \"here\"";
    struct Recipient {
        std::string public_key;
        std::vector<std::string> key_args;
    };
    // ED25519 decryption here gets the seed alone, while the first test passed the seed and public
    // key together; both forms must work.
    const Recipient recipients[] = {
        {vec("rsa_public_pem"), {"--type", "RSA", "--private-key-file", rsa_file}},
        {vec("ecdsa_public"), {"--type", "ECDSA", "--private-key", vec("ecdsa_private")}},
        {vec("ed25519_public"), {"--type", "ED25519", "--private-key", vec("ed25519_seed")}},
    };
    for (const auto& r : recipients) {
        const CliResult enc = run_cli({"encrypt-message", "--public-key", r.public_key, "--message", message});
        ASSERT_EQ(enc.status, 0) << enc.err;
        // Drops the line feed that ends the encrypt output, so that output must be exactly the
        // envelope and one line feed.
        std::vector<std::string> args = {"decrypt-message", "--envelope", enc.out.substr(0, enc.out.size() - 1)};
        args.insert(args.end(), r.key_args.begin(), r.key_args.end());
        const CliResult dec = run_cli(args);
        EXPECT_EQ(dec.status, 0) << dec.err;
        // key_args[1] is the key type, which names the failing scheme.
        EXPECT_EQ(dec.out, message + "\n") << r.key_args[1];
    }
    std::remove(rsa_file.c_str());
}
