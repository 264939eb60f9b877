// Message commands: sign a text, encrypt a text for a recipient's public key, and decrypt
// an envelope with the wallet's key.
#include <memory>
#include <string>

#include "cli/command.h"
#include "client/crypto_messages.h"
#include "common/errors.h"
#include "common/secure.h"

namespace qv::cli {
namespace {

constexpr const char* kKeyTypeHelp = "Key type: RSA, ECDSA or ED25519";

struct KeyArgs {
    std::string type = "RSA";
    std::string key, key_file;
};

// --type with exactly one of --private-key and --private-key-file.
void add_key_options(CLI::App& cmd, KeyArgs& args) {
    cmd.add_option("--type", args.type, kKeyTypeHelp)->capture_default_str();
    auto* source = cmd.add_option_group("private key", "Exactly one of");
    source->add_option("--private-key", args.key, "RSA: PEM text; ECDSA, ED25519: hexadecimal");
    source->add_option("--private-key-file", args.key_file, "File holding the private key");
    source->require_option(1);
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The key as the wallet holds it: RSA keys parsed, the others as hexadecimal text
// (a key file usually ends with a line break).
MessageKey wallet_key(const KeyArgs& args) {
    std::string text = args.key_file.empty() ? args.key : read_file(args.key_file);
    const WipeOnExit wipe(text);
    if (args.type == "RSA") return RsaKey::from_pem(text);
    return std::string(trimmed(text));
}

void add_sign_message(CLI::App& app) {
    struct Args {
        KeyArgs key;
        std::string message;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("sign-message", "Sign a message and print the signature");
    add_key_options(*cmd, args->key);
    cmd->add_option("--message", args->message, "The message text")->required();
    cmd->callback([args] {
        const std::optional<std::string> signature =
            sign_message_with_key(args->message, wallet_key(args->key), args->key.type);
        if (!signature) throw RuntimeError("The signature made with this key does not verify");
        print_text(*signature);
    });
}

void add_encrypt_message(CLI::App& app) {
    struct Args {
        std::string public_key, message;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("encrypt-message", "Encrypt a message for the owner of a public key");
    cmd->add_option("--public-key", args->public_key,
                    "Recipient's public key: PEM text, hexadecimal, or Base64 of either")
        ->required();
    cmd->add_option("--message", args->message, "The message text")->required();
    cmd->callback([args] { print_text(encrypt_message_with_pubkey(args->message, args->public_key)); });
}

void add_decrypt_message(CLI::App& app) {
    struct Args {
        KeyArgs key;
        std::string envelope;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("decrypt-message", "Decrypt a message envelope and print the text");
    add_key_options(*cmd, args->key);
    cmd->add_option("--envelope", args->envelope, "The encrypted message")->required();
    cmd->callback([args] {
        print_text(decrypt_message_with_key(args->envelope, wallet_key(args->key), args->key.type));
    });
}

const Register reg{[](CLI::App& app) {
    add_sign_message(app);
    add_encrypt_message(app);
    add_decrypt_message(app);
}};

}  // namespace
}  // namespace qv::cli
