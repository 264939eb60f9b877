// The transaction and key-generation commands of quarvel-cli, run as a separate process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "crypto/vectors.h"

#include "cli_runner.h"

using qv::test::CliResult;
using qv::test::run_cli;
using qv::test::write_temp_file;

namespace {

using Json = nlohmann::ordered_json;
using qv::test::crypto_vectors;

// The reference transaction's options, sent from the given address.
std::vector<std::string> tx_options(const std::string& sender) {
    // The timestamp and amount are fixed here, while recipient, operation and openfield come from
    // the vectors. signed_line expects them back as 1700000000.12 and 0.10000000, so the timestamp
    // keeps two decimals and the amount eight.
    const auto& t = crypto_vectors().at("transaction");
    return {"--timestamp", "1700000000.125",          "--address",   sender,
            "--recipient", t.at("recipient"),         "--amount",    "0.1",
            "--operation", t.at("operation"),         "--openfield", t.at("openfield")};
}

// Takes the left vector by value, so the caller's list stays intact and the joined copy is
// returned.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line sign-tx prints for a scheme's reference signature.
std::string signed_line(const char* scheme) {
    // The scheme's vector supplies the address. The sender given to tx_options must be that
    // address, or sign-tx reports a mismatch.
    const auto& ref = crypto_vectors().at("signatures").at(scheme);
    const auto& t = crypto_vectors().at("transaction");
    const std::string signature = ref.at("signature");
    const std::string public_key = ref.at("public_key_field");
    // The expected output is one JSON line. Its txid is the first 56 characters of the signature,
    // and its submitted list repeats the fields in their printed form.
    return qv::json_dumps(Json{
               {"buffer_hex", ref.at("buffer_hex")},
               {"signature", signature},
               {"public_key", public_key},
               {"txid", signature.substr(0, 56)},
               {"submitted",
                {"1700000000.12", ref.at("address"), t.at("recipient"), "0.10000000", signature, public_key,
                 t.at("operation"), t.at("openfield")}},
           }) +
           "\n";
}

}  // namespace

// Every case starts a fresh quarvel-cli process. A success prints one line on standard output and
// nothing on standard error. A failure prints only its message on standard error and exits with 1.
TEST(CliCryptoTx, CommandTable) {
    const auto& v = crypto_vectors();
    const auto& keys = v.at("keygen");
    const std::string rsa_address = v.at("signatures").at("rsa").at("address");
    const std::string ecdsa_key = keys.at("ecdsa").at("private_key");
    const std::string ecdsa_address = keys.at("ecdsa").at("address");
    // Only the RSA key goes through a file; the ECDSA and ED25519 keys are passed on the command
    // line.
    const std::string pem_file = write_temp_file("cli_rsa_key.pem", v.at("rsa").at("pkcs1_pem"));
    const std::string ed25519_key = keys.at("ed25519").at("private_key");
    const std::string ed25519_address = keys.at("ed25519").at("address");
    const auto& ecdsa_map = keys.at("ecdsa");
    const Json keygen_line{{"private_key", ecdsa_map.at("private_key")},
                           {"public_key", ecdsa_map.at("public_key")},
                           {"address", ecdsa_map.at("address")},
                           {"type", "ECDSA"}};

    // The tx-buffer case compares a fixed hexadecimal buffer byte for byte, and the sign-tx cases
    // cover all three key types. The rejections are a sender that is not the key's address, a key
    // made of one space (reported as empty), an amount with a decimal comma, and a key type other
    // than RSA, ECDSA or ED25519. keygen with the vector's password, salt and count must give
    // exactly the ECDSA vector's keys and address.
    const struct {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"tx-buffer", "--timestamp", "1700000000.5", "--address", "S", "--recipient", "R", "--amount", "1.5"},
         "2827313730303030303030302e3530272c202753272c202752272c2027312e3530303030303030272c2027272c2027272"
         "9\n",
         "", 0},
        {std::vector<std::string>{"sign-tx", "--type", "RSA", "--private-key-file", pem_file} + tx_options(rsa_address),
         signed_line("rsa"), "", 0},
        {std::vector<std::string>{"sign-tx", "--type", "ECDSA", "--private-key", ecdsa_key} + tx_options(ecdsa_address),
         signed_line("ecdsa"), "", 0},
        {std::vector<std::string>{"sign-tx", "--type", "ED25519", "--private-key", ed25519_key} +
             tx_options(ed25519_address),
         signed_line("ed25519"), "", 0},
        {std::vector<std::string>{"sign-tx", "--type", "ECDSA", "--private-key", ecdsa_key} + tx_options("QVL1x"), "",
         "Address mismatch QVL1x vs " + ecdsa_address + "\n", 1},
        {std::vector<std::string>{"sign-tx", "--type", "ED25519", "--private-key", " "} + tx_options("QVL1x"), "",
         "The private key is empty\n", 1},
        {{"tx-buffer", "--timestamp", "1", "--address", "S", "--recipient", "R", "--amount", "1,5"}, "",
         "Amount must be a number: '1,5'\n", 1},
        {{"keygen", "--type", "ECDSA", "--password", keys.at("password"), "--salt", keys.at("salt"), "--count",
          std::to_string(keys.at("count").get<int>())},
         qv::json_dumps(keygen_line) + "\n", "", 0},
        {{"keygen", "--type", "DSA"}, "", "Only RSA, ECDSA and ED25519 are available for now\n", 1},
    };
    // Failure messages name the case by its command and its third argument, and every case has at
    // least three arguments.
    for (const auto& c : cases) {
        const CliResult run = run_cli(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[2];
    }
    std::remove(pem_file.c_str());
}
