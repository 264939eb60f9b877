// The signature-library commands of quarvel-cli, run as a separate process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"

#include "cli_runner.h"

using qv::test::CliResult;
using qv::test::run_cli;

namespace {

std::string data_path(const std::string& name) { return std::string(QV_TEST_DATA_DIR) + "/zentrix/" + name; }

nlohmann::json load_json(const std::string& name) {
    std::ifstream in(data_path(name));
    return nlohmann::json::parse(in);
}

std::string signer_json(const std::string& address, const std::string& private_key, const std::string& public_key,
                        bool compressed, const std::string& type, const std::string& subtype) {
    return qv::json_dumps(nlohmann::ordered_json{{"address", address},
                                                 {"private_key", private_key},
                                                 {"public_key", public_key},
                                                 {"compressed", compressed},
                                                 {"type", type},
                                                 {"sub_type", subtype}}) +
           "\n";
}

}  // namespace

// Reference values from tests/data/zentrix (independent libraries) and RFC 8032 TEST 2/3.
TEST(CliZentrix, CommandTable) {
    const nlohmann::json v = load_json("vectors.json");
    const nlohmann::json rsa = load_json("rsa_vectors.json");
    const auto& k1 = v["secp256k1"][1];
    const std::string ecdsa_key = k1["private_key"], ecdsa_pub = k1["public_key"], ecdsa_addr = k1["ecdsa_addresses"][0];
    const std::string message_hex = v["message_hex"];
    const std::string ecdsa_sig = qv::base64_encode(qv::hex_decode(k1["signature_der"].get<std::string>()));
    const std::string ed_secret = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
    const std::string ed_pub = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string ed_sig_72 =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    const std::string ed1_addr = v["ed25519"]["addresses"][0];
    const auto& r1 = rsa[0];  // 1024 bits
    const std::string rsa_pem_path = data_path(r1["file"]);
    std::ifstream pem_in(rsa_pem_path);
    const std::string rsa_pem{std::istreambuf_iterator<char>(pem_in), {}};

    const struct {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"signer", "--type", "ECDSA", "--private-key", ecdsa_key},
         signer_json(ecdsa_addr, ecdsa_key, ecdsa_pub, true, "ECDSA", "MAINNET_REGULAR"), "", 0},
        {{"signer", "--type", "BTC", "--seed", ecdsa_key, "--subtype", "TESTNET_REGULAR"},
         signer_json(k1["btc_testnet"], ecdsa_key, ecdsa_pub, true, "ECDSA", "TESTNET_REGULAR"), "", 0},
        {{"signer", "--type", "ED25519", "--seed", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
          "--subtype", "TESTNET_MULTISIG"},
         signer_json(v["ed25519"]["addresses"][3], "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                     v["ed25519"]["public_key"], false, "ED25519", "TESTNET_MULTISIG"),
         "", 0},
        {{"signer", "--type", "RSA", "--private-key-file", rsa_pem_path},
         signer_json(r1["address"], rsa_pem, r1["public_key"], true, "RSA", "MAINNET_REGULAR"), "", 0},
        {{"signer", "--type", "RSA", "--private-key-file", data_path("rsa2048.pem")}, "",
         "Exception Invalid public key length: 450 reading RSA private key\n", 1},
        {{"signer", "--type", "ECDSA", "--private-key", std::string(64, '0')}, "",
         "Private key is zero or not below the group order\n", 1},
        {{"signer", "--type", "NONE", "--seed", "x"}, "", "Unsupported Key type\n", 1},
        {{"signer", "--type", "RSA", "--seed", ""}, "", "SignerRsa.from_seed not impl.\n", 1},
        {{"signer", "--type", "ecdsa", "--seed", "x"}, "", "Unknown signer type 'ecdsa'\n", 1},
        {{"signer", "--type", "ECDSA"}, "", "One of --seed, --private-key or --private-key-file is required\n", 1},
        {{"address", "--type", "ECDSA", "--public-key", ecdsa_pub, "--subtype", "TESTNET_REGULAR"},
         k1["ecdsa_addresses"][2].get<std::string>() + "\n", "", 0},
        {{"address", "--type", "ED25519", "--public-key", v["ed25519"]["public_key"]}, ed1_addr + "\n", "", 0},
        {{"address", "--type", "RSA", "--public-key", r1["public_key"]}, r1["address"].get<std::string>() + "\n", "", 0},
        {{"address-info", ecdsa_addr}, "{\"valid\": true, \"rsa\": false, \"scheme\": \"SignerECDSA\"}\n", "", 0},
        {{"address-info", ed1_addr}, "{\"valid\": true, \"rsa\": false, \"scheme\": \"SignerED25519\"}\n", "", 0},
        {{"address-info", r1["address"]}, "{\"valid\": true, \"rsa\": true, \"scheme\": \"SignerRSA\"}\n", "", 0},
        {{"address-info", ed1_addr.substr(0, 50)}, "{\"valid\": false, \"rsa\": false, \"scheme\": \"SignerECDSA\"}\n",
         "", 0},
        {{"address-info", k1["btc_mainnet"]}, "{\"valid\": false, \"rsa\": false, \"scheme\": null}\n", "", 0},
        {{"seed-expand", "correct horse battery staple"},
         v["seeds"]["correct horse battery staple"].get<std::string>() + "\n", "", 0},
        {{"sign-buffer", "--type", "ECDSA", "--private-key", ecdsa_key, "--buffer-hex", message_hex}, ecdsa_sig + "\n",
         "", 0},
        {{"sign-buffer", "--type", "ED25519", "--private-key", ed_secret, "--buffer-hex", "72"},
         qv::base64_encode(qv::hex_decode(ed_sig_72)) + "\n", "", 0},
        {{"sign-buffer", "--type", "RSA", "--private-key-file", rsa_pem_path, "--buffer-hex", r1["message_hex"]},
         r1["signature_b64"].get<std::string>() + "\n", "", 0},
        {{"sign-buffer", "--type", "BTC", "--private-key", ecdsa_key, "--buffer-hex", "00"}, "",
         "SignerBTC cannot sign: no signature form is defined\n", 1},
        {{"verify", "--signature", ecdsa_sig, "--public-key", qv::base64_encode(qv::hex_decode(ecdsa_pub)),
          "--buffer-hex", message_hex, "--address", ecdsa_addr},
         "ok\n", "", 0},
        {{"verify", "--signature", ecdsa_sig, "--public-key", qv::base64_encode(qv::hex_decode(ecdsa_pub)),
          "--buffer-hex", message_hex, "--address", v["secp256k1"][0]["ecdsa_addresses"][0]},
         "", "Attempt to spend from a wrong address\n", 1},
        {{"verify", "--raw", "--signature", qv::hex_encode(qv::base64_decode(r1["signature_b64"].get<std::string>())),
          "--public-key", r1["public_key_der_hex"], "--buffer-hex", r1["message_hex"], "--address", r1["address"]},
         "ok\n", "", 0},
        {{"verify", "--raw", "--signature", ed_sig_72, "--public-key", ed_pub, "--buffer-hex", "73", "--address",
          ed1_addr},
         "", "Signature was forged or corrupt\nInvalid ED25519 signature from " + ed1_addr + "\n", 1},
        {{"verify", "--signature", "x", "--public-key", "y", "--buffer-hex", "00", "--address", "nowhere"}, "",
         "Unsupported Address type\n", 1},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& arg : c.args) trace += arg.substr(0, 40) + " ";
        SCOPED_TRACE(trace);
        const CliResult r = run_cli(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}
