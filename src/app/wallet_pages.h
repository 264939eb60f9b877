#pragma once
// The wallet pages under "/wallet/": the addresses of the wallet file and the legacy key
// files of the private folder, the wallet's information, selecting the current address,
// importing key files and raw private keys, new legacy key files, new addresses, labels,
// and the protection actions (master password, lock, unlock, spend PIN).
//
// While a legacy single-key file is the active wallet (after "create", until the next
// start), the pages that need the multi-address wallet say so instead of failing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/basehandlers.h"

namespace qv {
class QuarvelMultiWallet;
}

namespace qv::app {

class WalletHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void get(const std::vector<std::string>& args) override;
    void post(const std::vector<std::string>& args) override;

private:
    using Pieces = std::vector<std::string>;
    struct Operation;
    static const Operation* find_operation(const std::string& name);
    void dispatch(const std::vector<std::string>& args, bool posted);

    void load(const Pieces& pieces);
    void load_address(const Pieces& pieces);
    void info(const Pieces& pieces);
    void import_der(const Pieces& pieces);
    void import_encrypted_der1(const Pieces& pieces);
    void import_encrypted_der2(const Pieces& pieces);
    void import_key(const Pieces& pieces);
    void create(const Pieces& pieces);
    void new_address(const Pieces& pieces);
    void set_label(const Pieces& pieces);
    void protection(const Pieces& pieces);
    // The protection changes; false when the form was refused (the error page shown).
    bool set_master_password(QuarvelMultiWallet& wallet);
    bool set_spend_protection(QuarvelMultiWallet& wallet);

    // The multi-address wallet, or nullptr (and the page saying that the operation needs
    // it) while a legacy single-key file is active.
    QuarvelMultiWallet* main_wallet();
    // False (and the error page shown) when the wallet is locked.
    bool unlocked(const QuarvelMultiWallet& wallet);
    // A key file named by the path pieces; nullopt (and the error page shown) when it
    // lies outside the private folder.
    std::optional<std::filesystem::path> key_file(const std::string& path);
    // The error page: "message.html" of type "warning" titled "Error".
    void error_page(const std::string& text);
    // The error page with "Error: {}" filled with a failure's text.
    void failure_page(const std::exception& failure);

    bool posted_ = false;
};

}  // namespace qv::app
