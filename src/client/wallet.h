#pragma once
// Legacy single-key wallets: one RSA key per file, as a JSON key file
// {"Private Key", "Public Key", "Address"} (indented by 4 spaces), a bare PEM key file,
// or the oldest two-file form "privkey.der" + "pubkey.der".
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/wallet_base.h"

namespace spdlog {
class logger;
}

namespace qv {

// The values of a loaded key file.
struct KeyFileValues {
    RsaKey key;                // empty when the private key is encrypted
    std::string public_key;    // PEM text
    SecretString private_key;  // PEM text, or the encrypted text as stored
    bool encrypted = false;
    bool unlocked = true;
    std::string public_key_b64;  // the network form: Base64 of the PEM text
    std::string address;
    std::filesystem::path keyfile;
};

// A new 4096-bit key written as a JSON key file; false (and nothing written) when the
// file exists.
bool keys_new(const std::filesystem::path& keyfile);
// Writes the JSON key file crash-safe and readable by the owner only.
void keys_save(std::string_view private_key, std::string_view public_key, std::string_view address,
               const std::filesystem::path& keyfile);
// Makes sure a key exists in the current folder (see the rules in wallet.cpp).
void keys_check(spdlog::logger& log, const std::filesystem::path& keyfile);
// Reads "wallet.der" when present, else converts the two-file form into it.
KeyFileValues keys_load(const std::filesystem::path& privkey = "privkey.der",
                        const std::filesystem::path& pubkey = "pubkey.der");
KeyFileValues keys_load_new(const std::filesystem::path& keyfile = "wallet.der");
// Asks for the password on the terminal and opens an encrypted "Private Key" text:
// the key and its PEM text.
std::pair<RsaKey, SecretString> keys_unlock(std::string_view private_key_encrypted);
// True when the text begins with 56 lower-case hexadecimal characters.
bool address_validate(std::string_view address);
// The Base64 text of a PEM text must decode to well-formed boundary lines.
void validate_pem(std::string_view pem_base64);

// A JSON key file's content; ValueError naming the file when it is not JSON.
nlohmann::ordered_json parse_key_file(const std::filesystem::path& path);
// One text member of a key file; ValueError naming the file and the member.
std::string key_file_text(const nlohmann::ordered_json& doc, const char* name, const std::filesystem::path& path);
// The key of a PEM text, or nullopt when the text is not an RSA private key (an encrypted one).
std::optional<RsaKey> parse_rsa_key(std::string_view pem);
// True when the file's first line is the begin line of a PKCS#1 RSA private key.
bool is_bare_pem_key_file(const std::filesystem::path& path);
// The canonical public key text and address of an RSA key.
std::string rsa_address_of(const RsaKey& key);

class QuarvelWallet final : public WalletBase {
public:
    explicit QuarvelWallet(const std::filesystem::path& wallet_file = "wallet.der", bool verbose = false);

    void load(const std::filesystem::path& wallet_file);
    nlohmann::ordered_json info() override { return _infos; }
    std::optional<std::string> address() const override { return _address; }
    nlohmann::ordered_json wallet_preview(const std::filesystem::path& wallet_file) const override;
    bool new_(const std::filesystem::path& wallet_file) override;
    std::optional<std::string> sign_encoded(double timestamp, const std::string& address,
                                            const std::string& recipient, double amount,
                                            const std::string& operation, const std::string& data) override;
    std::string get_encoded_pubkey() const override;
    const WalletKey& key() const override { return key_; }
    bool is_multi() const override { return false; }

    const std::string& public_key() const { return public_key_; }
    const std::optional<std::filesystem::path>& wallet_file() const { return _wallet_file; }

    bool verbose;

private:
    std::optional<std::filesystem::path> _wallet_file;
    std::optional<std::string> _address;
    nlohmann::ordered_json _infos;
    WalletKey key_;
    std::string public_key_;
};

}  // namespace qv
