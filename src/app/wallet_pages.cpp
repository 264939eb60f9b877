#include "app/wallet_pages.h"

#include <algorithm>
#include <map>

#include <spdlog/spdlog.h>

#include "app/application.h"
#include "app/transactions.h"
#include "client/client.h"
#include "client/multiwallet.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::app {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Every occurrence of `what` removed, in one pass from the left.
std::string remove_all(const std::string& text, const std::string& what) {
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, start)) {
        out += text.substr(start, at - start);
        start = at + what.size();
    }
    return out + text.substr(start);
}

// The raw query without the XSRF token's item: a form that names the new key file also
// carries the token, which is no part of the name.
std::string without_xsrf_item(const std::string& query) {
    std::vector<std::string> kept;
    for (std::string& item : split(query, '&'))
        if (!item.starts_with("_xsrf=")) kept.push_back(std::move(item));
    return join(kept, '&');
}

// The address records as the pages show them: the private keys stay in the wallet.
ordered_json shown_records(const QuarvelMultiWallet& wallet) {
    ordered_json records = ordered_json::array();
    for (ordered_json record : wallet.addresses()) {
        record.erase("private_key");
        records.push_back(std::move(record));
    }
    return records;
}

// The legacy key files of the private folder, each with the URL piece that names it and
// whether the wallet holds its address already.
ordered_json key_files(const QuarvelClient& client, const fs::path& folder, const QuarvelMultiWallet* wallet) {
    ordered_json previews = client.list_wallets(folder);
    for (ordered_json& preview : previews) {
        preview["url"] = web::url_encode(preview.value("file", std::string()));
        const std::string address = preview.value("address", std::string());
        preview["in_wallet"] = wallet && !address.empty() && wallet->is_address_in_wallet(address);
    }
    return previews;
}

}  // namespace

// --- dispatch ---

struct WalletHandler::Operation {
    void (WalletHandler::*run)(const Pieces&);
    bool guarded;       // refused in read-only mode
    bool token_on_get;  // it changes the wallet or the selection: the XSRF token is checked on GET too
};

const WalletHandler::Operation* WalletHandler::find_operation(const std::string& name) {
    static const std::map<std::string, Operation, std::less<>> operations{
        {"load", {&WalletHandler::load, false, false}},
        {"load_address", {&WalletHandler::load_address, false, true}},
        {"info", {&WalletHandler::info, false, false}},
        {"import_der", {&WalletHandler::import_der, true, true}},
        {"import_encrypted_der1", {&WalletHandler::import_encrypted_der1, true, false}},
        {"import_encrypted_der2", {&WalletHandler::import_encrypted_der2, true, false}},
        {"import_key", {&WalletHandler::import_key, true, true}},
        {"create", {&WalletHandler::create, true, true}},
        {"new_address", {&WalletHandler::new_address, true, true}},
        {"set_label", {&WalletHandler::set_label, true, true}},
        {"protection", {&WalletHandler::protection, false, false}},
    };
    const auto it = operations.find(name);
    return it == operations.end() ? nullptr : &it->second;
}

void WalletHandler::get(const std::vector<std::string>& args) { dispatch(args, false); }
void WalletHandler::post(const std::vector<std::string>& args) { dispatch(args, true); }

void WalletHandler::dispatch(const std::vector<std::string>& args, bool posted) {
    posted_ = posted;
    Pieces pieces = command_pieces(args);
    const std::string name = pieces.front();
    pieces.erase(pieces.begin());
    const Operation* operation = find_operation(name);
    if (!operation) throw web::HttpError(404, "Unknown operation " + name);
    const auto run = [this, operation, &pieces] {
        if (operation->token_on_get && !posted_) check_xsrf_cookie();
        (this->*operation->run)(pieces);
    };
    if (operation->guarded) return write_protected(run);
    run();
}

// --- shared steps ---

QuarvelMultiWallet* WalletHandler::main_wallet() {
    if (auto* wallet = dynamic_cast<QuarvelMultiWallet*>(quarvel().active_wallet())) return wallet;
    error_page(tr("This needs the main wallet file (wallet.json). A single-key wallet file is active until the "
                  "wallet is started again."));
    return nullptr;
}

bool WalletHandler::unlocked(const QuarvelMultiWallet& wallet) {
    if (!wallet.locked()) return true;
    error_page(tr("You have to unlock your wallet first"));
    return false;
}

std::optional<fs::path> WalletHandler::key_file(const std::string& path) {
    // Only the private folder holds key files to import: a path from the request must
    // not make the wallet read files elsewhere on the machine.
    fs::path folder = app().wallet_dir().lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    fs::path file = fs::path(path);
    if (file.is_relative()) file = folder / file;
    file = file.lexically_normal();
    if (file.parent_path() == folder && file.has_filename() && file.filename() != "..") return file;
    error_page(fill(tr("Error: {}"), tr("Key files are imported from the private folder only")));
    return std::nullopt;
}

void WalletHandler::error_page(const std::string& text) { message(tr("Error"), text, "warning"); }

void WalletHandler::failure_page(const std::exception& failure) {
    error_page(fill(tr("Error: {}"), web::escape(failure.what())));
}

// --- operations ---

void WalletHandler::load(const Pieces& pieces) {
    const auto asked = [&pieces](const char* piece) {
        return std::find(pieces.begin(), pieces.end(), piece) != pieces.end();
    };
    // a legacy single-key wallet has no address list: the page shows its one address
    auto* wallet = dynamic_cast<QuarvelMultiWallet*>(quarvel().active_wallet());
    if (wallet && !unlocked(*wallet)) return;
    ordered_json global_balance = tr("Click");
    if (wallet && asked("global")) {
        try {
            global_balance = quarvel().global_balance(true);
        } catch (const std::exception& e) {
            app().app_log()->warn("Exception {} global balance", e.what());
            return error_page(tr("Time out, please try reloading"));
        }
    }
    TemplateVars vars{{"wallets", key_files(quarvel(), app().wallet_dir(), wallet)},
                      {"wallet_dir", app().wallet_dir().string()},
                      {"global_balance", global_balance},
                      {"addresses", wallet ? shown_records(*wallet) : ordered_json::array()},
                      {"legacy", wallet == nullptr},
                      {"max_addresses", app().options().maxa}};
    if (wallet && asked("detail")) {
        vars.emplace_back("balances", quarvel().all_balances(true));
        return render("wallet_load_detail.html", vars);
    }
    render("wallet_load.html", vars);
}

void WalletHandler::load_address(const Pieces& pieces) {
    if (pieces.empty()) throw web::HttpError(400, "No address to select");
    if (!main_wallet()) return;
    try {
        quarvel().set_address(pieces.front());
    } catch (const std::exception& e) {
        return failure_page(e);
    }
    set_cookie("address", pieces.front());
    redirect("/wallet/load");
}

void WalletHandler::info(const Pieces&) {
    const bool legacy = dynamic_cast<QuarvelMultiWallet*>(quarvel().active_wallet()) == nullptr;
    render("wallet_info.html", {{"wallet", quarvel().wallet()}, {"legacy", legacy}});
}

void WalletHandler::import_der(const Pieces& pieces) {
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet || !unlocked(*wallet)) return;
    const auto file = key_file(join(pieces, '/'));
    if (!file) return;
    try {
        wallet->import_der(*file);
    } catch (const std::exception& e) {
        return failure_page(e);
    }
    redirect("/wallet/load");
}

void WalletHandler::import_encrypted_der1(const Pieces& pieces) {
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet || !unlocked(*wallet)) return;
    const auto file = key_file(join(pieces, '/'));
    if (!file) return;
    render("wallet_import_encrypted_der1.html", {{"wallet_file", file->string()}});
}

void WalletHandler::import_encrypted_der2(const Pieces&) {
    if (!posted_) return error_page(tr("Error"));
    const std::string path = get_argument("wallet_file");
    const std::string password = get_argument("wallet_password");
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet) return;
    const auto file = key_file(path);
    if (!file) return;
    try {
        wallet->import_der(*file, "", password);  // a locked wallet refuses this itself
    } catch (const std::exception& e) {
        return failure_page(e);
    }
    redirect("/wallet/load");
}

void WalletHandler::import_key(const Pieces&) {
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet || !unlocked(*wallet)) return;
    std::string key_type = get_argument("key_type", "ECDSA");
    std::transform(key_type.begin(), key_type.end(), key_type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string privkey = get_argument("privkey");
    const std::string label = get_argument("label");
    if (!get_argument("cancel", "").empty()) return redirect("/wallet/load");
    // every type but ED25519 is an ECDSA key
    const bool ed25519 = key_type == "ED25519";
    try {
        if (!get_argument("import", "").empty()) {
            ed25519 ? wallet->import_ed25519_pk(privkey, label) : wallet->import_ecdsa_pk(privkey, label);
            return redirect("/wallet/load");
        }
        // the record is shown, not stored, so that the user checks the address first
        const auto record = ed25519 ? wallet->get_ed25519_key(privkey) : wallet->get_ecdsa_key(privkey);
        if (!record)
            return error_page(fill(tr("Error: {}"), ed25519 ? "Error importing the ED25519 pk."
                                                             : "Error importing the ECDSA pk."));
        render("wallet_import_ecdsa1.html", {{"key_type", ed25519 ? "ED25519" : "ECDSA"},
                                             {"privkey", privkey},
                                             {"pubkey", record->value("public_key", std::string())},
                                             {"label", label},
                                             {"address", record->value("address", std::string())}});
    } catch (const std::exception& e) {
        failure_page(e);
    }
}

void WalletHandler::create(const Pieces&) {
    const std::string& target = uri();
    const auto question = target.find('?');
    if (question == std::string::npos || target.find('?', question + 1) != std::string::npos)
        throw web::HttpError(400, "The new file's name follows the one \"?\" of the address");
    const std::string name = remove_all(remove_all(without_xsrf_item(target.substr(question + 1)), "wallet="), ".der");
    const std::string shown = web::escape(name);
    // the name is taken as it was sent: one that could leave the private folder (a path
    // separator, and so a parent-directory step or an absolute path) is refused
    if (name.find('/') != std::string::npos)
        return error_page(fill(tr("Error creating {}.der"), shown));
    const fs::path file = app().wallet_dir() / (name + ".der");
    if (fs::exists(file)) return error_page(fill(tr("This file already exists: {}.der"), shown));
    bool created = false;
    try {
        created = quarvel().new_wallet(file);
    } catch (const std::exception& e) {
        app().app_log()->warn("Error {} creating {}", e.what(), file.string());
    }
    if (!created) return error_page(fill(tr("Error creating {}.der"), shown));
    quarvel().load_wallet(file);
    redirect("/wallet/info");
}

void WalletHandler::new_address(const Pieces&) {
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet) return;
    const int limit = app().options().maxa;
    // counted in the file, so the limit holds while the wallet is locked too
    if (wallet->info().value("count", 0) >= limit)  // the message has a no-break space before "addresses"
        return error_page(fill(tr("Max of {} addresses reached."), std::to_string(limit)));
    const std::optional<std::string> label = argument("label");
    try {
        wallet->new_address(label, "", "", get_argument("addresstype", "RSA"));
    } catch (const std::exception& e) {
        return failure_page(e);
    }
    redirect("/wallet/load");
}

void WalletHandler::set_label(const Pieces&) {
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet) return;
    try {
        wallet->set_label(get_argument("address", ""), argument("label"));
    } catch (const std::exception& e) {
        return failure_page(e);
    }
    redirect("/wallet/load");
}

void WalletHandler::protection(const Pieces&) {
    if (!posted_) return redirect("/wallet/info");
    QuarvelMultiWallet* wallet = main_wallet();
    if (!wallet) return;
    const std::string action = get_argument("action", "");
    // read-only mode answers changes of the protection with an empty page; lock and
    // unlock stay available
    if ((action == "set_master" || action == "set_spend") && ro_mode()) return;
    try {
        if (action == "lock") {
            wallet->lock();
        } else if (action == "unlock") {
            wallet->unlock(get_argument("master_password", ""));
        } else if (action == "set_master") {
            if (!set_master_password(*wallet)) return;
        } else if (action == "set_spend") {
            if (!set_spend_protection(*wallet)) return;
        }
    } catch (const std::exception& e) {
        return failure_page(e);
    }
    redirect("/wallet/info");
}

bool WalletHandler::set_master_password(QuarvelMultiWallet& wallet) {
    const std::string password = get_argument("new_master_password", "");
    if (password != get_argument("new_master_password2", "")) {
        error_page(tr("Passwords do not match"));
        return false;
    }
    wallet.encrypt(password, get_argument("master_password", ""));
    return true;
}

bool WalletHandler::set_spend_protection(QuarvelMultiWallet& wallet) {
    const std::optional<std::string> type = argument("spend_type");
    const std::optional<std::string> value = argument("spend_value");
    if (type != "None" && value == "") {
        error_page(fill(tr("Error: {}"), tr("PIN code can't be empty")));
        return false;
    }
    wallet.set_spend(type ? ordered_json(*type) : ordered_json(nullptr),
                     value ? ordered_json(*value) : ordered_json(nullptr), get_argument("master_password", ""));
    return true;
}

}  // namespace qv::app
