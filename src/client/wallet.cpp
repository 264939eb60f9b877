#include "client/wallet.h"

#include <fstream>
#include <iostream>

#include <spdlog/logger.h>

#include "client/container.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/terminal.h"
#include "zentrix/signer_rsa.h"

namespace qv {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPkcs1Begin = "-----BEGIN RSA PRIVATE KEY-----";

void check_public_key_length(const std::string& public_key) {
    if (public_key.size() != 271 && public_key.size() != 799)
        throw ValueError("Invalid public key length: " + std::to_string(public_key.size()));
}

KeyFileValues values_of(std::optional<RsaKey> key, SecretString private_key, std::string public_key,
                        std::string address, fs::path keyfile) {
    KeyFileValues v;
    v.encrypted = !key.has_value();
    v.unlocked = !v.encrypted;
    if (key) v.key = std::move(*key);
    v.private_key = std::move(private_key);
    v.public_key_b64 = base64_encode(as_bytes(public_key));
    v.public_key = std::move(public_key);
    v.address = std::move(address);
    v.keyfile = std::move(keyfile);
    return v;
}

}  // namespace

ordered_json parse_key_file(const fs::path& path) {
    try {
        return ordered_json::parse(read_file(path));
    } catch (const ordered_json::parse_error& e) {
        throw ValueError("Key file '" + path.string() + "' is not valid JSON: " + e.what());
    }
}

std::string key_file_text(const ordered_json& doc, const char* name, const fs::path& path) {
    if (!doc.is_object() || !doc.contains(name) || !doc[name].is_string())
        throw ValueError("Key file '" + path.string() + "' has no text \"" + name + "\"");
    return doc[name].get<std::string>();
}

std::optional<RsaKey> parse_rsa_key(std::string_view pem) {
    try {
        return RsaKey::from_pem(pem);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_bare_pem_key_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string first;
    if (!in || !std::getline(in, first)) return false;
    return first.starts_with(kPkcs1Begin);
}

std::string rsa_address_of(const RsaKey& key) {
    return zentrix::SignerRSA::scheme_instance().public_key_to_address(key.public_pem());
}

bool keys_new(const fs::path& keyfile) {
    if (fs::exists(keyfile)) return false;
    const RsaKey key = RsaKey::generate(4096);
    const SecretString private_pem = key.private_pem();
    const std::string public_pem = key.public_pem();
    keys_save(private_pem.view(), public_pem, rsa_address_of(key), keyfile);
    return true;
}

void keys_save(std::string_view private_key, std::string_view public_key, std::string_view address,
               const fs::path& keyfile) {
    ordered_json doc;
    doc["Private Key"] = private_key;
    doc["Public Key"] = public_key;
    doc["Address"] = address;
    std::string text = json_dumps(doc, {.indent = 4});
    try {
        write_file_atomic(keyfile, text);
    } catch (...) {
        sodium_memzero(text.data(), text.size());
        throw;
    }
    sodium_memzero(text.data(), text.size());
}

void keys_check(spdlog::logger& log, const fs::path& keyfile) {
    if (fs::exists("privkey.der")) {
        log.warn("privkey.der found");
    } else if (fs::exists("privkey_encrypted.der")) {
        log.warn("privkey_encrypted.der found");
        fs::rename("privkey_encrypted.der", "privkey.der");
    } else if (fs::exists(keyfile)) {
        log.warn("{} found", keyfile.string());
    } else {
        const RsaKey key = RsaKey::generate(4096);
        const SecretString private_pem = key.private_pem();
        const std::string public_pem = key.public_pem();
        const std::string address = rsa_address_of(key);
        log.info("Your address: {}", address);
        log.info("Your public key: {}", public_pem);
        keys_save(private_pem.view(), public_pem, address, keyfile);
    }
}

KeyFileValues keys_load(const fs::path& privkey, const fs::path& pubkey) {
    if (fs::exists("wallet.der")) {
        std::cout << "Using modern wallet method" << std::endl;
        return keys_load_new("wallet.der");
    }
    SecretString private_text = read_file(privkey);
    std::optional<RsaKey> key = parse_rsa_key(private_text.view());
    if (key) private_text = key->private_pem();
    std::string public_key = read_file(pubkey);
    check_public_key_length(public_key);
    const std::string address = zentrix::SignerRSA::scheme_instance().public_key_to_address(public_key);
    std::cout << "Upgrading wallet" << std::endl;
    keys_save(private_text.view(), public_key, address, "wallet.der");
    return values_of(std::move(key), std::move(private_text), std::move(public_key), address, "wallet.der");
}

KeyFileValues keys_load_new(const fs::path& keyfile) {
    const ordered_json doc = parse_key_file(keyfile);
    SecretString private_text = key_file_text(doc, "Private Key", keyfile);
    std::string public_key = key_file_text(doc, "Public Key", keyfile);
    std::string address = key_file_text(doc, "Address", keyfile);
    std::optional<RsaKey> key = parse_rsa_key(private_text.view());
    check_public_key_length(public_key);
    return values_of(std::move(key), std::move(private_text), std::move(public_key), std::move(address), keyfile);
}

std::pair<RsaKey, SecretString> keys_unlock(std::string_view private_key_encrypted) {
    const SecretString password = prompt_password("Password: ");
    Bytes plain = container::decrypt(password.view(), base64_decode(private_key_encrypted));
    const SecretString pem(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    sodium_memzero(plain.data(), plain.size());
    RsaKey key = RsaKey::from_pem(pem.view());
    SecretString exported = key.private_pem();
    return {std::move(key), std::move(exported)};
}

bool address_validate(std::string_view address) {
    if (address.size() < 56) return false;
    for (char c : address.substr(0, 56))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void validate_pem(std::string_view pem_base64) {
    const Bytes decoded = base64_decode(pem_base64);
    const std::string text = to_string(decoded);
    if (!is_valid_utf8(text)) throw ValueError("PEM text is not valid UTF-8");
    zentrix::RSAScheme::validate_pem(text);
}

QuarvelWallet::QuarvelWallet(const fs::path& wallet_file, bool verbose_) : verbose(verbose_) { load(wallet_file); }

void QuarvelWallet::load(const fs::path& path) {
    if (verbose) std::cout << "Load " << path.string() << std::endl;
    _wallet_file.reset();
    _address.reset();
    _infos = ordered_json{{"address", ""}, {"file", path.string()}, {"encrypted", false}};
    if (!fs::is_regular_file(path)) return;

    _wallet_file = path;
    const ordered_json doc = parse_key_file(path);
    _address = key_file_text(doc, "Address", path);
    _infos["address"] = *_address;
    const SecretString private_text = key_file_text(doc, "Private Key", path);
    if (auto key = parse_rsa_key(private_text.view())) {
        key_.rsa = std::move(*key);
        public_key_ = key_file_text(doc, "Public Key", path);
    } else {
        _infos["encrypted"] = true;
    }
}

ordered_json QuarvelWallet::wallet_preview(const fs::path& path) const {
    ordered_json preview{{"file", path.string()}, {"address", ""}, {"encrypted", false}};
    try {
        const ordered_json doc = parse_key_file(path);
        preview["address"] = key_file_text(doc, "Address", path);
        preview["encrypted"] = !parse_rsa_key(key_file_text(doc, "Private Key", path)).has_value();
    } catch (const std::exception&) {
        // a file that is not a JSON key file previews as far as it was read
    }
    return preview;
}

bool QuarvelWallet::new_(const fs::path& path) {
    if (verbose) std::cout << "create " << path.string() << std::endl;
    if (fs::exists(path)) {
        if (verbose) std::cout << path.string() << " Already exists, canceled" << std::endl;
        return false;
    }
    return keys_new(path);
}

std::optional<std::string> QuarvelWallet::sign_encoded(double timestamp, const std::string& address,
                                                       const std::string& recipient, double amount,
                                                       const std::string& operation, const std::string& data) {
    if (!_address || address != *_address)
        throw ValueError("Address mismatch " + address + " vs " + address_text(_address));
    return sign_with_key(Transaction{timestamp, address, recipient, amount, operation, data}, key_.rsa);
}

std::string QuarvelWallet::get_encoded_pubkey() const { return base64_encode(as_bytes(public_key_)); }

}  // namespace qv
