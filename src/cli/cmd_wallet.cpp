// Wallet commands: inspect and change a multi-address wallet file from scripts. An
// encrypted wallet is unlocked with the master password, asked on the terminal or read
// from --password-file.
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/command.h"
#include "client/multiwallet.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/terminal.h"

namespace qv::cli {
namespace {

using Json = nlohmann::ordered_json;

struct WalletArgs {
    std::string file;
    std::string password_file;
};

void add_wallet_options(CLI::App* cmd, WalletArgs& args) {
    cmd->add_option("--file", args.file, "Wallet file (wallet.json)")->required();
    cmd->add_option("--password-file", args.password_file, "Read the master password from this file");
}

// The password from --password-file (one trailing line break removed), else the terminal.
SecretString password_from(const WalletArgs& args, const std::string& prompt) {
    if (args.password_file.empty()) return prompt_password(prompt);
    SecretString text = qv::read_file(args.password_file);
    std::string_view v = text.view();
    if (v.ends_with('\n')) v.remove_suffix(1);
    if (v.ends_with('\r')) v.remove_suffix(1);
    return SecretString(v);
}

// Opens the wallet and unlocks it when it is encrypted.
std::unique_ptr<QuarvelMultiWallet> open_wallet(const WalletArgs& args, bool must_exist) {
    if (must_exist && !std::filesystem::is_regular_file(args.file))
        throw RuntimeError("No wallet file at '" + args.file + "'");
    auto wallet = std::make_unique<QuarvelMultiWallet>(args.file);
    if (wallet->locked()) wallet->unlock(password_from(args, "Master password: ").view());
    return wallet;
}

// An address record as scripts see it: never the private key.
Json summary(const Json& record) {
    Json out;
    out["address"] = record["address"];
    out["label"] = record.contains("label") ? record["label"] : Json(nullptr);
    out["type"] = record.contains("type") && record["type"].is_string() ? record["type"] : Json("RSA");
    return out;
}

void add_wallet_info(CLI::App& app) {
    auto args = std::make_shared<WalletArgs>();
    auto* cmd = app.add_subcommand("wallet-info", "Wallet info map and its addresses");
    add_wallet_options(cmd, *args);
    cmd->callback([args] {
        auto wallet = open_wallet(*args, true);
        Json out = wallet->info();
        out["addresses"] = Json::array();
        for (const auto& record : wallet->addresses()) out["addresses"].push_back(summary(record));
        print_json(out);
    });
}

void add_wallet_new_address(CLI::App& app) {
    struct Args : WalletArgs {
        std::string type = "RSA";
        std::optional<std::string> label;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("wallet-new-address", "Add a new address to the wallet");
    add_wallet_options(cmd, *args);
    cmd->add_option("--type", args->type, "RSA, ECDSA or ED25519")->capture_default_str();
    cmd->add_option("--label", args->label, "Label of the new address");
    cmd->callback([args] {
        auto wallet = open_wallet(*args, false);
        wallet->new_address(args->label.value_or(""), "", "", args->type);
        print_json(summary(wallet->addresses().back()));
    });
}

void add_wallet_import_key(CLI::App& app) {
    struct Args : WalletArgs {
        std::string type, private_key;
        std::optional<std::string> label;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("wallet-import-key", "Import a raw ECDSA or ED25519 private key");
    add_wallet_options(cmd, *args);
    cmd->add_option("--type", args->type, "ECDSA or ED25519")->required()->check(CLI::IsMember({"ECDSA", "ED25519"}));
    cmd->add_option("--private-key", args->private_key, "Private key, 64 hexadecimal characters")->required();
    cmd->add_option("--label", args->label, "Label of the address");
    cmd->callback([args] {
        auto wallet = open_wallet(*args, false);
        const std::string label = args->label.value_or("");
        if (args->type == "ECDSA")
            wallet->import_ecdsa_pk(args->private_key, label);
        else
            wallet->import_ed25519_pk(args->private_key, label);
        print_json(summary(wallet->addresses().back()));
    });
}

void add_wallet_set_label(CLI::App& app) {
    struct Args : WalletArgs {
        std::string address, label;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("wallet-set-label", "Set the label of an address");
    add_wallet_options(cmd, *args);
    cmd->add_option("--address", args->address, "Address")->required();
    cmd->add_option("--label", args->label, "New label")->required();
    cmd->callback([args] {
        auto wallet = open_wallet(*args, true);
        if (!wallet->is_address_in_wallet(args->address))
            throw ValueError("Address " + args->address + " is not in this wallet");
        wallet->set_label(args->address, args->label);
        const auto record = wallet->get_key(args->address);
        print_json(summary(*record));
    });
}

void add_wallet_encrypt(CLI::App& app) {
    auto args = std::make_shared<WalletArgs>();
    auto* cmd = app.add_subcommand("wallet-encrypt", "Set the master password of a plain wallet");
    add_wallet_options(cmd, *args);
    cmd->callback([args] {
        auto wallet = open_wallet(*args, true);
        SecretString password;
        if (args->password_file.empty()) {
            password = prompt_password("New master password: ");
            if (!password.equals(prompt_password("Repeat the new master password: ").view()))
                throw ValueError("The passwords do not match");
        } else {
            password = password_from(*args, "");
        }
        wallet->encrypt(password.view());
        Json out = wallet->info();
        print_json(Json{{"encrypted", out["encrypted"]}, {"count", out["count"]}});
    });
}

const Register reg{[](CLI::App& app) {
    add_wallet_info(app);
    add_wallet_new_address(app);
    add_wallet_import_key(app);
    add_wallet_set_label(app);
    add_wallet_encrypt(app);
}};

}  // namespace
}  // namespace qv::cli
