// Transaction and key-generation commands: the signing buffer of a transaction, a signed
// transaction in the form the wallet submits it, and the key map of a new address.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "client/crypto_keygen.h"
#include "client/crypto_tx.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"

namespace qv::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kTxidLength = 56;
const char* const kKeyTypes = "RSA, ECDSA or ED25519";

enum class KeyType { RSA, ECDSA, ED25519 };

KeyType key_type(const std::string& name) {
    if (name == "RSA") return KeyType::RSA;
    if (name == "ECDSA") return KeyType::ECDSA;
    if (name == "ED25519") return KeyType::ED25519;
    throw ValueError("Only RSA, ECDSA and ED25519 are available for now");
}

// Exact decimal-to-double conversion: the parser's own reads through long double and
// could round twice, and the signing buffer depends on every bit.
double parse_number(const std::string& text, const char* what) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw ValueError(std::string(what) + " must be a number: '" + text + "'");
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct TxArgs {
    std::string timestamp, address, recipient, amount, operation, openfield;

    Transaction transaction() const {
        return {parse_number(timestamp, "Timestamp"), address, recipient, parse_number(amount, "Amount"), operation,
                openfield};
    }
};

void add_tx_options(CLI::App& cmd, TxArgs& args) {
    cmd.add_option("--timestamp", args.timestamp, "Seconds since the Unix epoch")->required();
    cmd.add_option("--address", args.address, "Sender address")->required();
    cmd.add_option("--recipient", args.recipient, "Recipient address")->required();
    cmd.add_option("--amount", args.amount, "Amount in QVL")->required();
    cmd.add_option("--operation", args.operation, "Operation");
    cmd.add_option("--openfield", args.openfield, "Data");
}

// What a transaction needs from the sender's key besides the signature.
struct Sender {
    std::string address;
    std::string public_key_field;  // network form
};

Sender rsa_sender(const RsaKey& key) {
    const std::string pem = key.public_pem();
    return {hex_encode(sha224(as_bytes(pem))), base64_encode(as_bytes(pem))};
}

Sender curve_sender(const Json& signer) {
    return {signer.at("address"), base64_encode(hex_decode(signer.at("public_key").get<std::string>()))};
}

struct SignedTx {
    Sender sender;
    std::string signature;
};

SignedTx sign_tx(KeyType type, const std::string& key_text, const Transaction& tx) {
    switch (type) {
        case KeyType::RSA: {
            const RsaKey key = RsaKey::from_pem(key_text);
            auto signature = sign_with_key(tx, key);
            if (!signature) throw RuntimeError("The new signature does not verify under the key");
            return {rsa_sender(key), std::move(*signature)};
        }
        case KeyType::ECDSA:
            return {curve_sender(ecdsa_pk_to_signer(key_text)), sign_with_ecdsa_key(tx, key_text)};
        case KeyType::ED25519:
            return {curve_sender(ed25519_pk_to_signer(key_text)), sign_with_ed25519_key(tx, key_text)};
    }
    throw ValueError("Only RSA, ECDSA and ED25519 are available for now");
}

void add_tx_buffer(CLI::App& app) {
    auto args = std::make_shared<TxArgs>();
    auto* cmd = app.add_subcommand("tx-buffer", "Signing buffer of a transaction, in hexadecimal");
    add_tx_options(*cmd, *args);
    cmd->callback([args] { print_text(hex_encode(stringify_transaction(args->transaction()))); });
}

void add_sign_tx(CLI::App& app) {
    struct Args {
        TxArgs tx;
        std::string type, key, key_file;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("sign-tx", "Sign a transaction and print it as the wallet submits it");
    cmd->add_option("--type", args->type, kKeyTypes)->required();
    auto* key_source = cmd->add_option_group("private key", "The sender's key");
    auto* key = key_source->add_option("--private-key", args->key, "RSA: PEM text; ECDSA, ED25519: hexadecimal");
    key_source->add_option("--private-key-file", args->key_file, "File holding the private key");
    key_source->require_option(1);
    add_tx_options(*cmd, args->tx);
    cmd->callback([args, key] {
        const KeyType type = key_type(args->type);
        std::string key_text = *key ? args->key : read_file(args->key_file);
        if (type != KeyType::RSA) key_text = std::string(trimmed(key_text));
        // An empty key would make the curve signers sign with a fresh random key.
        if (trimmed(key_text).empty()) throw ValueError("The private key is empty");

        const Transaction tx = args->tx.transaction();
        const SignedTx signed_tx = sign_tx(type, key_text, tx);
        if (signed_tx.sender.address != tx.address) {
            throw ValueError("Address mismatch " + tx.address + " vs " + signed_tx.sender.address);
        }
        const FormattedTransaction f = format_transaction(tx);
        print_json(Json{
            {"buffer_hex", hex_encode(stringify_transaction(tx))},
            {"signature", signed_tx.signature},
            {"public_key", signed_tx.sender.public_key_field},
            {"txid", signed_tx.signature.substr(0, kTxidLength)},
            {"submitted", {f[0], f[1], f[2], f[3], signed_tx.signature, signed_tx.sender.public_key_field, f[4], f[5]}},
        });
    });
}

void add_keygen(CLI::App& app) {
    struct Args {
        std::string type, password, salt;
        int count = kDefaultKeygenIterations;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("keygen", "Key map of a new address; from a password when one is given");
    cmd->add_option("--type", args->type, kKeyTypes)->required();
    cmd->add_option("--password", args->password, "Password (characters up to U+00FF); random key without");
    cmd->add_option("--salt", args->salt, "Salt (characters up to U+00FF)");
    cmd->add_option("--count", args->count, "PBKDF2 iterations")->capture_default_str();
    cmd->callback([args] {
        switch (key_type(args->type)) {
            case KeyType::RSA: print_json(keys_gen(args->password, args->salt, args->count)); break;
            case KeyType::ECDSA: print_json(keys_gen_ecdsa(args->password, args->salt, args->count)); break;
            case KeyType::ED25519: print_json(keys_gen_ed25519(args->password, args->salt, args->count)); break;
        }
    });
}

const Register reg{[](CLI::App& app) {
    add_tx_buffer(app);
    add_sign_tx(app);
    add_keygen(app);
}};

}  // namespace
}  // namespace qv::cli
