#include "client/multiwallet.h"

#include <chrono>
#include <iostream>

#include <sodium.h>

#include "client/container.h"
#include "client/crypto_keygen.h"
#include "client/wallet.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "zentrix/signerfactory.h"

namespace qv {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kSaltAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ&~#{([|-\\_@)]=}+-*/<>!,;:.?%";
static_assert(kSaltAlphabet.size() == 90);

constexpr int kRecordLevel = 1;
constexpr int kSpendLevel = 2;

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void bad_file(const fs::path& path, const std::string& problem) {
    throw RuntimeError("Cannot load wallet file '" + path.string() + "': " + problem);
}

// Checks what load and the later operations rely on, before anything is kept.
void check_wallet_document(const ordered_json& data, const fs::path& path) {
    if (!data.is_object()) bad_file(path, "not a JSON object");
    for (const char* key : {"encrypted", "spend", "addresses"})
        if (!data.contains(key)) bad_file(path, std::string("the key \"") + key + "\" is missing");
    if (!data["encrypted"].is_boolean()) bad_file(path, "\"encrypted\" is not true or false");
    if (!data["addresses"].is_array()) bad_file(path, "\"addresses\" is not a list");
    const bool encrypted = data["encrypted"].get<bool>();
    std::size_t i = 0;
    for (const auto& entry : data["addresses"]) {
        const bool ok = encrypted ? entry.is_string()
                                  : entry.is_object() && entry.contains("address") && entry["address"].is_string() &&
                                        entry.contains("private_key") && entry["private_key"].is_string();
        if (!ok) bad_file(path, "address entry " + std::to_string(i) + " is malformed");
        ++i;
    }
    if (encrypted && !data["spend"].is_string()) bad_file(path, "\"spend\" is not an encrypted text");
    if (!encrypted && !data["spend"].is_object()) bad_file(path, "\"spend\" is not a record");
}

ordered_json label_value(const std::optional<std::string>& label) {
    return label ? ordered_json(*label) : ordered_json(nullptr);
}

// Overwrites the private keys of records that are about to be dropped.
void wipe_records(std::vector<ordered_json>& records) {
    for (auto& r : records) {
        if (r.is_object() && r.contains("private_key") && r["private_key"].is_string()) {
            auto& text = r["private_key"].get_ref<std::string&>();
            sodium_memzero(text.data(), text.size());
        }
    }
    records.clear();
}

std::string text_of(const ordered_json& record, const char* key) {
    if (!record.contains(key) || !record[key].is_string())
        throw ValueError(std::string("Address record has no text \"") + key + "\"");
    return record[key].get<std::string>();
}

}  // namespace

std::string new_wallet_salt() {
    if (sodium_init() < 0) throw RuntimeError("Cannot initialise libsodium");
    const std::uint32_t length = 10 + randombytes_uniform(11);
    std::string salt;
    for (std::uint32_t i = 0; i < length; ++i) salt += kSaltAlphabet[randombytes_uniform(kSaltAlphabet.size())];
    return salt;
}

QuarvelMultiWallet::QuarvelMultiWallet(const fs::path& wallet_file, bool verbose_) : verbose(verbose_) {
    load(wallet_file);
}

// --- the file ---

void QuarvelMultiWallet::load(const fs::path& path) {
    if (verbose) std::cout << "Load Multi " << path.string() << std::endl;
    _wallet_file.reset();
    _address.reset();
    _infos = ordered_json{{"address", ""}, {"file", path.string()}, {"encrypted", false}};

    if (!fs::is_regular_file(path)) {
        ordered_json fresh;
        fresh["salt"] = new_wallet_salt();
        fresh["spend"] = ordered_json{{"type", nullptr}, {"value", nullptr}};
        fresh["version"] = "0.0.63";
        fresh["coin"] = "qvl";
        fresh["encrypted"] = false;
        fresh["addresses"] = ordered_json::array();
        write_file_atomic(path, json_dumps(fresh));
    }

    ordered_json data;
    try {
        data = ordered_json::parse(read_file(path));
    } catch (const ordered_json::parse_error& e) {
        bad_file(path, std::string("not valid JSON (") + e.what() + ")");
    }
    check_wallet_document(data, path);

    wipe_records(_addresses);
    _data = std::move(data);
    _address = "";
    _infos["encrypted"] = _data["encrypted"];
    _infos["spend"] = _data["spend"];
    _wallet_file = path;
    _locked = _data["encrypted"].get<bool>();
    _master_password.clear();
    if (!_locked) {
        for (const auto& record : _data["addresses"]) _addresses.push_back(record);
        if (_addresses.empty())
            _address.reset();
        else
            _address = _addresses.front()["address"].get<std::string>();
    } else {
        _address.reset();
    }
}

void QuarvelMultiWallet::save(const std::optional<fs::path>& wallet_file) const {
    const std::optional<fs::path>& target = wallet_file ? wallet_file : _wallet_file;
    if (!target) throw RuntimeError("No wallet file is loaded");
    write_file_atomic(*target, json_dumps(_data, {.indent = 4}));
}

ordered_json QuarvelMultiWallet::info() {
    _infos["count"] = _data.is_object() ? _data["addresses"].size() : 0;
    return _infos;
}

bool QuarvelMultiWallet::password_ok(std::string_view password) const { return _master_password.equals(password); }

bool QuarvelMultiWallet::new_(const fs::path&) { throw ValueError("Not to be used in multi context"); }

// --- encryption and locking ---

ordered_json QuarvelMultiWallet::file_entry(const ordered_json& record, int level) const {
    if (!_data["encrypted"].get<bool>()) return record;
    std::string text = json_dumps(record);
    const Bytes sealed = container::encrypt(_master_password.view(), as_bytes(text), level);
    sodium_memzero(text.data(), text.size());
    return base64_encode(sealed);
}

ordered_json QuarvelMultiWallet::decrypt_entry(const ordered_json& entry, std::string_view password) const {
    if (!entry.is_string()) throw ValueError("entry is not an encrypted text");
    Bytes plain = container::decrypt(password, base64_decode(entry.get<std::string>()));
    std::string text = to_string(plain);
    sodium_memzero(plain.data(), plain.size());
    if (!is_valid_utf8(text)) throw ValueError("entry is not UTF-8 text");
    ordered_json record = ordered_json::parse(text);
    sodium_memzero(text.data(), text.size());
    return record;
}

void QuarvelMultiWallet::encrypt(std::string_view password, std::string_view /*current_password*/) {
    if (_addresses.empty()) throw ValueError("Can't encrypt empty wallet.");
    if (_data["encrypted"].get<bool>()) throw ValueError("TODO: decrypt and re-encrypt - WIP");

    ordered_json entries = ordered_json::array();
    for (const auto& record : _addresses) {
        std::string text = json_dumps(record);
        entries.push_back(base64_encode(container::encrypt(password, as_bytes(text), kRecordLevel)));
        sodium_memzero(text.data(), text.size());
    }
    const std::string spend_text = json_dumps(_data["spend"]);
    const std::string spend = base64_encode(container::encrypt(password, as_bytes(spend_text), kSpendLevel));

    ordered_json updated = _data;
    updated["addresses"] = std::move(entries);
    updated["encrypted"] = true;
    updated["spend"] = spend;
    if (!_wallet_file) throw RuntimeError("No wallet file is loaded");
    write_file_atomic(*_wallet_file, json_dumps(updated, {.indent = 4}));

    _data = std::move(updated);
    _master_password.assign(password);
    _infos["encrypted"] = true;
    _locked = false;
}

void QuarvelMultiWallet::forget_key() {
    key_ = WalletKey{};
    public_key_.clear();
}

void QuarvelMultiWallet::lock() {
    if (!_data["encrypted"].get<bool>()) throw ValueError("You have to encrypt your wallet first to use this feature");
    if (_addresses.empty()) throw ValueError("Can't lock empty wallet.");
    _master_password.clear();
    _locked = true;
    wipe_records(_addresses);
    _address.reset();
    // nothing that opens the records may outlive the lock: the derived keys and the
    // selected signing key go too (signing needs a selection again after unlock anyway)
    container::clear_key_cache();
    forget_key();
}

void QuarvelMultiWallet::unlock(std::string_view password) {
    if (!_locked || !_infos["encrypted"].get<bool>()) return;
    const auto fail = [](const std::exception& e) {
        std::cout << "Unlock failed: " << e.what() << std::endl;
        return ValueError("Password does not seem to match");
    };
    std::vector<ordered_json> records;
    try {
        for (const auto& entry : _data["addresses"]) records.push_back(decrypt_entry(entry, password));
    } catch (const std::exception& e) {
        wipe_records(records);
        throw fail(e);
    }
    _addresses = std::move(records);
    _master_password.assign(password);
    _locked = false;
    try {
        _infos["spend"] = decrypt_entry(_data["spend"], password);
    } catch (const std::exception& e) {
        throw fail(e);
    }
}

ordered_json QuarvelMultiWallet::wallet_preview(const fs::path& path) const {
    ordered_json preview{{"file", path.string()}, {"address", ""}, {"encrypted", false}, {"old", false}};
    try {
        if (is_bare_pem_key_file(path)) {
            preview["old"] = true;
            std::cout << path.string() << " OLD" << std::endl;
            const SecretString pem = read_file(path);
            preview["address"] = rsa_address_of(RsaKey::from_pem(pem.view()));
        } else {
            const ordered_json doc = parse_key_file(path);
            preview["address"] = key_file_text(doc, "Address", path);
            preview["encrypted"] = !parse_rsa_key(key_file_text(doc, "Private Key", path)).has_value();
        }
    } catch (const std::exception& e) {
        std::cout << "Error reading " << path.string() << ": " << e.what() << std::endl;
    }
    return preview;
}

// --- addresses ---

void QuarvelMultiWallet::require_unlocked() const {
    if (_locked) throw ValueError("Wallet must be unlocked");
}

void QuarvelMultiWallet::store_record(ordered_json record) {
    ordered_json entry = file_entry(record, kRecordLevel);
    auto& list = _data["addresses"];
    list.push_back(std::move(entry));
    try {
        save();
    } catch (...) {
        list.erase(list.size() - 1);
        throw;
    }
    _addresses.push_back(std::move(record));
}

void QuarvelMultiWallet::ensure_new_address(const ordered_json& record) const {
    if (is_address_in_wallet(text_of(record, "address"))) throw ValueError("Duplicate address");
}

void QuarvelMultiWallet::new_address(const std::optional<std::string>& label, std::string_view password,
                                     std::string_view salt, const std::string& type) {
    require_unlocked();
    ordered_json record;
    if (type == "RSA")
        record = keys_gen(password, salt);
    else if (type == "ECDSA")
        record = keys_gen_ecdsa(password, salt);
    else if (type == "ED25519")
        record = keys_gen_ed25519(password, salt);
    else
        throw ValueError("Only RSA, ECDSA and ED25519 are available for now");
    record["label"] = label_value(label);
    record["timestamp"] = now_seconds();
    store_record(std::move(record));
}

void QuarvelMultiWallet::set_label(const std::string& address, const std::optional<std::string>& label) {
    require_unlocked();
    auto& list = _data["addresses"];
    std::vector<std::pair<std::size_t, ordered_json>> changed;  // index, new record
    for (std::size_t i = 0; i < _addresses.size(); ++i) {
        if (_addresses[i]["address"] != address) continue;
        ordered_json record = _addresses[i];
        record["label"] = label_value(label);
        changed.emplace_back(i, std::move(record));
    }
    std::vector<ordered_json> entries;  // built first: a container failure changes nothing
    for (const auto& [i, record] : changed) entries.push_back(file_entry(record, kRecordLevel));

    std::vector<ordered_json> previous;
    for (std::size_t k = 0; k < changed.size(); ++k) {
        previous.push_back(list[changed[k].first]);
        list[changed[k].first] = entries[k];
    }
    try {
        save();
    } catch (...) {
        for (std::size_t k = 0; k < changed.size(); ++k) list[changed[k].first] = previous[k];
        throw;
    }
    for (auto& [i, record] : changed) _addresses[i] = std::move(record);
}

void QuarvelMultiWallet::set_spend(const ordered_json& spend_type, const ordered_json& spend_value,
                                   std::string_view password) {
    require_unlocked();
    if (!password_ok(password)) throw ValueError("Password does not seem to match");
    const ordered_json type = spend_type == "None" ? ordered_json(nullptr) : spend_type;
    ordered_json record{{"type", type}, {"value", spend_value}};
    ordered_json entry = file_entry(record, kSpendLevel);
    ordered_json previous = std::move(_data["spend"]);
    _data["spend"] = std::move(entry);
    try {
        save();
    } catch (...) {
        _data["spend"] = std::move(previous);
        throw;
    }
    _infos["spend"] = std::move(record);
}

std::optional<ordered_json> QuarvelMultiWallet::get_der_key(const fs::path& path, std::string_view password) const {
    try {
        ordered_json record;
        if (is_bare_pem_key_file(path)) {
            const std::string text = read_file(path);
            const RsaKey key = RsaKey::from_pem(text);
            record["private_key"] = text;
            record["public_key"] = key.public_pem();
            record["address"] = rsa_address_of(key);
        } else {
            const ordered_json doc = parse_key_file(path);
            std::string private_key = key_file_text(doc, "Private Key", path);
            if (!password.empty()) {
                const Bytes plain = container::decrypt(password, base64_decode(private_key));
                private_key = to_string(plain);
                if (!is_valid_utf8(private_key)) throw ValueError("decrypted key is not UTF-8 text");
            }
            RsaKey::from_pem(private_key);  // only checks that it is a key
            record["private_key"] = private_key;
            record["public_key"] = key_file_text(doc, "Public Key", path);
            record["address"] = key_file_text(doc, "Address", path);
        }
        record["label"] = "";
        record["timestamp"] = now_seconds();
        return record;
    } catch (const std::exception& e) {
        std::cout << "Cannot read key file " << path.string() << ": " << e.what() << std::endl;
        return std::nullopt;
    }
}

void QuarvelMultiWallet::import_der(const fs::path& wallet_der, const std::optional<std::string>& label,
                                    std::string_view source_password) {
    require_unlocked();
    auto record = get_der_key(wallet_der, source_password);
    if (!record) throw ValueError("Error importing the der file");
    (*record)["label"] = label_value(label);
    ensure_new_address(*record);
    store_record(std::move(*record));
}

std::optional<ordered_json> QuarvelMultiWallet::raw_key_record(const std::string& private_key,
                                                               const std::string& type) const {
    if (private_key.size() != 64) throw ValueError("Error importing the " + type + " pk, len != 64");
    const auto signer_type = type == "ECDSA" ? zentrix::SignerType::ECDSA : zentrix::SignerType::ED25519;
    std::unique_ptr<zentrix::Signer> signer;
    try {
        signer = zentrix::SignerFactory::from_private_key(private_key, signer_type);
    } catch (const std::exception& e) {
        std::cout << "Cannot read " << type << " private key: " << e.what() << std::endl;
        return std::nullopt;
    }
    ordered_json record;
    record["private_key"] = private_key;
    record["public_key"] = signer->public_key;
    record["address"] = signer->address;
    record["label"] = "";
    record["timestamp"] = now_seconds();
    if (type == "ED25519") record["type"] = "ED25519";
    return record;
}

std::optional<ordered_json> QuarvelMultiWallet::get_ecdsa_key(const std::string& private_key) const {
    return raw_key_record(private_key, "ECDSA");
}

std::optional<ordered_json> QuarvelMultiWallet::get_ed25519_key(const std::string& private_key) const {
    return raw_key_record(private_key, "ED25519");
}

void QuarvelMultiWallet::import_raw_key(const std::string& private_key, const std::optional<std::string>& label,
                                        const std::string& type) {
    require_unlocked();
    auto record = raw_key_record(private_key, type);
    if (!record) throw ValueError("Error importing the " + type + " pk.");
    (*record)["label"] = label_value(label);
    if (type == "ECDSA") (*record)["type"] = "ECDSA";
    ensure_new_address(*record);
    store_record(std::move(*record));
}

void QuarvelMultiWallet::import_ecdsa_pk(const std::string& private_key, const std::optional<std::string>& label) {
    import_raw_key(private_key, label, "ECDSA");
}

void QuarvelMultiWallet::import_ed25519_pk(const std::string& private_key, const std::optional<std::string>& label) {
    import_raw_key(private_key, label, "ED25519");
}

bool QuarvelMultiWallet::is_address_in_wallet(const std::string& address) const {
    require_unlocked();
    for (const auto& record : _addresses)
        if (record["address"] == address) return true;
    return false;
}

std::optional<ordered_json> QuarvelMultiWallet::get_key(const std::string& address) const {
    require_unlocked();
    for (const auto& record : _addresses)
        if (record["address"] == address) return record;
    return std::nullopt;
}

void QuarvelMultiWallet::set_address(const std::string& address) {
    require_unlocked();
    const auto record = get_key(address);
    if (!record) throw ValueError("Address " + address + " is not in this wallet");
    const ordered_json& type_field = record->contains("type") ? (*record)["type"] : ordered_json(nullptr);
    const std::string type = type_field.is_string() ? type_field.get<std::string>() : "RSA";

    WalletKey key;
    key.type = type;
    std::string public_key;
    if (type == "RSA") {
        key.rsa = RsaKey::from_pem(text_of(*record, "private_key"));
        public_key = text_of(*record, "public_key");
    } else if (type == "ECDSA") {
        key.hex = text_of(*record, "private_key");
        public_key = text_of(*record, "public_key");
    } else if (type == "ED25519") {
        const auto signer =
            zentrix::SignerFactory::from_private_key(text_of(*record, "private_key"), zentrix::SignerType::ED25519);
        key.hex = signer->private_key;
        public_key = record->contains("public_key") ? text_of(*record, "public_key") : signer->public_key;
    } else {
        throw ValueError("Unknown address type");
    }
    key_ = std::move(key);
    public_key_ = std::move(public_key);
    _address = address;
    _infos["address"] = address;
}

// --- signing ---

std::optional<std::string> QuarvelMultiWallet::sign_encoded(double timestamp, const std::string& address,
                                                            const std::string& recipient, double amount,
                                                            const std::string& operation, const std::string& data) {
    if (!_address || address != *_address)
        throw ValueError("Address mismatch " + address + " vs " + address_text(_address));
    const Transaction tx{timestamp, address, recipient, amount, operation, data};
    if (key_.type == "RSA") return sign_with_key(tx, key_.rsa);
    if (key_.type == "ECDSA") return sign_with_ecdsa_key(tx, key_.hex.str());
    if (key_.type == "ED25519") return sign_with_ed25519_key(tx, key_.hex.str());
    throw ValueError("Error unknown key type");
}

std::string QuarvelMultiWallet::get_encoded_pubkey() const {
    if (key_.type == "RSA") return base64_encode(as_bytes(public_key_));
    if (key_.type == "ECDSA" || key_.type == "ED25519") return base64_encode(hex_decode(public_key_));
    throw ValueError("Error unknown key type");
}

}  // namespace qv
