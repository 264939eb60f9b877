#pragma once
// What the client needs of a wallet, whichever kind is active: the multi-address file or
// a legacy single-key file.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/crypto_tx.h"
#include "common/secret_string.h"

namespace qv {

// The signing key of the selected address.
struct WalletKey {
    std::string type = "RSA";  // "RSA", "ECDSA" or "ED25519"
    RsaKey rsa;                // RSA keys
    SecretString hex;          // ECDSA secret, or ED25519 seed, in hexadecimal

    bool empty() const { return type == "RSA" ? rsa.empty() : hex.empty(); }
};

class WalletBase {
public:
    virtual ~WalletBase() = default;

    // The current address; nullopt when there is none.
    virtual std::optional<std::string> address() const = 0;
    // The wallet info map.
    virtual nlohmann::ordered_json info() = 0;
    virtual nlohmann::ordered_json wallet_preview(const std::filesystem::path& wallet_file) const = 0;
    // Makes a new single-key file ("new" in the wallets' vocabulary).
    virtual bool new_(const std::filesystem::path& wallet_file) = 0;
    // The transaction signature in network form; nullopt when the RSA signer's own check
    // of the new signature fails.
    virtual std::optional<std::string> sign_encoded(double timestamp, const std::string& address,
                                                    const std::string& recipient, double amount,
                                                    const std::string& operation, const std::string& data) = 0;
    // The current public key in the form transactions carry.
    virtual std::string get_encoded_pubkey() const = 0;

    virtual const WalletKey& key() const = 0;
    const std::string& key_type() const { return key().type; }
    virtual bool is_multi() const = 0;
};

// "None" where the scripting tradition of these messages prints a missing address.
inline std::string address_text(const std::optional<std::string>& address) { return address ? *address : "None"; }

}  // namespace qv
