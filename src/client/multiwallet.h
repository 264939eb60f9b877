#pragma once
// The multi-address wallet: one JSON file ("wallet.json") with the keys of any number of
// RSA, ECDSA and ED25519 addresses, plain or encrypted under one master password.
//
// File form (keys in this order for a new file):
//   {"salt": text, "spend": record or encrypted text, "version": "0.0.63", "coin": "qvl",
//    "encrypted": bool, "addresses": [record or encrypted text, ...]}
// An encrypted file keeps each address record, and the spend record, as the Base64 text
// of its own password container, so adding or relabelling one address encrypts only that
// entry, and the number of addresses is known while the wallet is locked.
//
// Every change is written at once, crash-safe, to a file readable by the owner only. A
// change that fails (bad input, a full disk) leaves memory and the file as they were.
// A file that cannot be read or parsed is never replaced: loading fails and names it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/wallet_base.h"

namespace qv {

class QuarvelMultiWallet final : public WalletBase {
public:
    explicit QuarvelMultiWallet(const std::filesystem::path& wallet_file = "wallet.json", bool verbose = false);

    // --- the file, locking and the info map ---
    void load(const std::filesystem::path& wallet_file = "wallet.json");
    void save(const std::optional<std::filesystem::path>& wallet_file = std::nullopt) const;
    nlohmann::ordered_json info() override;
    bool password_ok(std::string_view password) const;
    void encrypt(std::string_view password, std::string_view current_password = "");
    void lock();
    void unlock(std::string_view password);
    bool locked() const { return _locked; }
    bool new_(const std::filesystem::path& wallet_file) override;  // always refused here
    std::optional<std::string> address() const override { return _address; }
    nlohmann::ordered_json wallet_preview(const std::filesystem::path& wallet_file = "wallet.der") const override;

    // --- addresses ---
    // label: nullopt is stored as null (a page that sent no label).
    void new_address(const std::optional<std::string>& label = "", std::string_view password = "",
                     std::string_view salt = "", const std::string& type = "RSA");
    void set_label(const std::string& address, const std::optional<std::string>& label);
    void set_spend(const nlohmann::ordered_json& spend_type, const nlohmann::ordered_json& spend_value,
                   std::string_view password = "");
    std::optional<nlohmann::ordered_json> get_der_key(const std::filesystem::path& wallet_file = "wallet.der",
                                                      std::string_view password = "") const;
    void import_der(const std::filesystem::path& wallet_der = "wallet.der",
                    const std::optional<std::string>& label = "", std::string_view source_password = "");
    std::optional<nlohmann::ordered_json> get_ecdsa_key(const std::string& private_key) const;
    std::optional<nlohmann::ordered_json> get_ed25519_key(const std::string& private_key) const;
    void import_ecdsa_pk(const std::string& private_key, const std::optional<std::string>& label = "");
    void import_ed25519_pk(const std::string& private_key, const std::optional<std::string>& label = "");
    void set_address(const std::string& address);
    bool is_address_in_wallet(const std::string& address) const;
    std::optional<nlohmann::ordered_json> get_key(const std::string& address) const;

    // --- signing ---
    std::optional<std::string> sign_encoded(double timestamp, const std::string& address,
                                            const std::string& recipient, double amount,
                                            const std::string& operation, const std::string& data) override;
    std::string get_encoded_pubkey() const override;
    const WalletKey& key() const override { return key_; }
    const std::string& public_key() const { return public_key_; }
    bool is_multi() const override { return true; }

    // The decrypted address records, in file order (empty while locked).
    const std::vector<nlohmann::ordered_json>& addresses() const { return _addresses; }
    const std::optional<std::filesystem::path>& wallet_file() const { return _wallet_file; }

    bool verbose;

private:
    void require_unlocked() const;
    // The entry the file keeps for a record: the record itself, or its encryption.
    nlohmann::ordered_json file_entry(const nlohmann::ordered_json& record, int level) const;
    void store_record(nlohmann::ordered_json record);
    void ensure_new_address(const nlohmann::ordered_json& record) const;
    std::optional<nlohmann::ordered_json> raw_key_record(const std::string& private_key, const std::string& type) const;
    void import_raw_key(const std::string& private_key, const std::optional<std::string>& label,
                        const std::string& type);
    nlohmann::ordered_json decrypt_entry(const nlohmann::ordered_json& entry, std::string_view password) const;
    void forget_key();

    std::optional<std::filesystem::path> _wallet_file;
    nlohmann::ordered_json _data;
    std::vector<nlohmann::ordered_json> _addresses;
    bool _locked = false;
    SecretString _master_password;
    nlohmann::ordered_json _infos;
    std::optional<std::string> _address;
    WalletKey key_;
    std::string public_key_;
};

// A new wallet salt: 10 to 20 characters from the wallet's 90-entry alphabet.
std::string new_wallet_salt();

}  // namespace qv
