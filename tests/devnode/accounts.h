#pragma once
// Signing accounts of the three transaction schemes, for submitting real transactions to
// a development node.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/crypto_tx.h"
#include "client/rpcconnections.h"
#include "common/encoding.h"
#include "common/files.h"
#include "zentrix/signerfactory.h"

namespace qv::test {

using Json = nlohmann::ordered_json;

struct Account {
    std::string scheme;
    std::string address;
    std::string public_key;  // network form
    std::function<std::string(const Transaction&)> sign;

    // The submitted transaction ("mpinsert"'s option) of a transfer signed by this account.
    Json transfer(const std::string& recipient, double amount, const std::string& openfield = "",
                  double timestamp = now()) const {
        const Transaction tx{timestamp, address, recipient, amount, "", openfield};
        return submitted(tx, sign(tx));
    }

    Json submitted(const Transaction& tx, const std::string& signature) const {
        const auto f = format_transaction(tx);
        return Json::array({f[0], f[1], f[2], f[3], signature, public_key, f[4], f[5]});
    }

    static double now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

inline Account ecdsa_account(const std::string& key) {
    const auto signer = zentrix::SignerFactory::from_seed(key, zentrix::SignerType::ECDSA);
    return {"ECDSA", signer->address, base64_encode(hex_decode(signer->public_key)),
            [key](const Transaction& tx) { return sign_with_ecdsa_key(tx, key); }};
}

inline Account ed25519_account(const std::string& seed) {
    const auto signer = zentrix::SignerFactory::from_seed(seed, zentrix::SignerType::ED25519);
    return {"ED25519", signer->address, base64_encode(hex_decode(signer->public_key)),
            [seed](const Transaction& tx) { return sign_with_ed25519_key(tx, seed); }};
}

inline Account rsa_account() {
    const std::string pem = read_file(std::string(QV_TEST_DATA_DIR) + "/zentrix/rsa1024.pem");
    const RsaKey key = RsaKey::from_pem(pem);
    const auto signer = zentrix::SignerFactory::from_private_key(pem, zentrix::SignerType::RSA);
    return {"RSA", signer->address, base64_encode(as_bytes(key.public_pem())),
            [key](const Transaction& tx) { return sign_with_key(tx, key).value(); }};
}

// Published test keys: secp256k1 secrets 1 and 2, the first RFC 8032 Ed25519 seed.
inline const std::string kEcdsaKey1 = "0000000000000000000000000000000000000000000000000000000000000001";
inline const std::string kEcdsaKey2 = "0000000000000000000000000000000000000000000000000000000000000002";
inline const std::string kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Asks `command` until `done(reply)` or the limit passes; the last reply.
inline Json poll_until(Connection& conn, const std::string& command, const Json& options,
                       const std::function<bool(const Json&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json reply = conn.command(command, options, 5);
    while (!done(reply) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply = conn.command(command, options, 5);
    }
    return reply;
}

}  // namespace qv::test
