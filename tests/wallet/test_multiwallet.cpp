/*
 * Tests QuarvelMultiWallet, a wallet kept as one JSON file of address records that can be plain or
 * encrypted. The tests cover locking, spend protection, imports of raw ECDSA and ED25519 keys and
 * of legacy key files, signing with the selected address, and saving that survives corrupt files
 * and killed writers. Each test constructs wallets on the fixture's wallet.json through open() and
 * reads the saved document through on_disk(). Constructing a wallet again is how persistence is
 * checked. Refusals are checked by exact exception text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "client/crypto_tx.h"
#include "client/multiwallet.h"
#include "client/wallet.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "wallet_fixture.h"
#include "zentrix/signerfactory.h"

using namespace qv;
using namespace qv::test;
using nlohmann::ordered_json;

namespace {

// Fails the test when the statement does not throw. Otherwise it compares what() with the exact
// text. Only std::exception is caught, so other thrown types escape the test. The do-while(0)
// makes the macro act as one statement.
#define EXPECT_FAILS_WITH(statement, text)                                   \
    do {                                                                     \
        try {                                                            \
            statement;                                                       \
            ADD_FAILURE() << "no failure, expected: " << (text);             \
        } catch (const std::exception& e) {                                  \
            EXPECT_EQ(std::string(e.what()), (text));                        \
        }                                                                    \
    } while (0)

class MultiWalletTest : public WalletTest {
protected:
    // Each call loads a new wallet from the same path, so a second call shows what the first one
    // saved.
    QuarvelMultiWallet open() { return QuarvelMultiWallet(file("wallet.json")); }
    ordered_json on_disk() { return ordered_json::parse(bytes_of("wallet.json")); }
};

}  // namespace

// A missing file is created by the constructor, owner-only, with an empty spend entry, not
// encrypted, with no records and no selected address.
TEST_F(MultiWalletTest, MissingFileIsCreatedPlainAndOwnerOnly) {
    auto w = open();
    const auto doc = on_disk();
    EXPECT_EQ(mode_of(file("wallet.json")), 0600u);
    // key order and values of a new file
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"salt", "spend", "version", "coin", "encrypted", "addresses"}));
    const auto salt = doc["salt"].get<std::string>();
    EXPECT_GE(salt.size(), 10u);
    EXPECT_LE(salt.size(), 20u);
    EXPECT_EQ(doc["spend"], (ordered_json{{"type", nullptr}, {"value", nullptr}}));
    EXPECT_EQ(doc["version"], "0.0.63");
    EXPECT_EQ(doc["encrypted"], false);
    EXPECT_TRUE(doc["addresses"].empty());
    EXPECT_FALSE(w.address().has_value());
    EXPECT_EQ(w.info()["count"], 0);
}

// Fifty salts must all use only the listed characters and all differ.
TEST_F(MultiWalletTest, SaltsUseTheAlphabetAndVary) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ&~#{([|-\\_@)]=}+-*/<>!,;:.?%";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto s = new_wallet_salt();
        EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// On reload the first record becomes the selected address, while info() still reports an empty
// address.
TEST_F(MultiWalletTest, PlainReloadSelectsFirstRecordButNotInfoAddress) {
    {
        auto w = open();
        w.import_ecdsa_pk(kEcdsaKey, "first");
        w.import_ed25519_pk(kEd25519Seed, "second");
    }
    auto w = open();
    ASSERT_EQ(w.addresses().size(), 2u);
    EXPECT_EQ(w.address(), w.addresses()[0]["address"].get<std::string>());
    EXPECT_EQ(w.info()["address"], "");
    EXPECT_EQ(w.info()["count"], 2);
    // the saved form: indented by 4, ASCII only
    EXPECT_EQ(bytes_of("wallet.json"), json_dumps(on_disk(), {.indent = 4}));
}

// Encrypting writes every record as Base64 text and the spend entry as a string, while the loaded
// records stay usable. lock() empties the loaded records and the selection, so a second lock() or
// encrypt() sees an empty wallet. A wrong password keeps the wallet locked. After unlocking, no
// address is selected until set_address is called.
TEST_F(MultiWalletTest, EncryptLockUnlockRoundTrip) {
    auto w = open();
    w.import_ecdsa_pk(kEcdsaKey, "a");
    w.import_ed25519_pk(kEd25519Seed, "b");
    w.set_spend("PIN", "1234");
    const auto plain_records = w.addresses();

    // The empty password must still unlock later, as password_ok("") and unlock("") show below.
    w.encrypt("");  // the empty password is a password too
    auto doc = on_disk();
    EXPECT_EQ(doc["encrypted"], true);
    for (const auto& e : doc["addresses"]) EXPECT_NO_THROW(base64_decode(e.get<std::string>()));
    EXPECT_TRUE(doc["spend"].is_string());
    EXPECT_FALSE(w.locked());
    EXPECT_EQ(w.addresses(), plain_records);

    w.lock();
    EXPECT_TRUE(w.locked());
    EXPECT_TRUE(w.addresses().empty());
    EXPECT_FALSE(w.address().has_value());
    EXPECT_TRUE(w.password_ok(""));
    EXPECT_FAILS_WITH(w.lock(), "Can't lock empty wallet.");
    EXPECT_FAILS_WITH(w.encrypt("x"), "Can't encrypt empty wallet.");

    EXPECT_FAILS_WITH(w.unlock("wrong"), "Password does not seem to match");
    EXPECT_TRUE(w.locked());
    w.unlock("");
    EXPECT_FALSE(w.locked());
    EXPECT_EQ(w.addresses(), plain_records);
    EXPECT_FALSE(w.address().has_value());  // comes back through set_address
    EXPECT_EQ(w.info()["spend"], (ordered_json{{"type", "PIN"}, {"value", "1234"}}));
    EXPECT_FAILS_WITH(w.encrypt("x"), "TODO: decrypt and re-encrypt - WIP");
}

// A reloaded encrypted wallet starts locked. count comes from the stored entries, and every change
// to records or spend is refused until unlock.
TEST_F(MultiWalletTest, EncryptedFileLoadsLocked) {
    {
        auto w = open();
        w.import_ecdsa_pk(kEcdsaKey);
        w.encrypt("secret");
    }
    auto w = open();
    EXPECT_TRUE(w.locked());
    EXPECT_FALSE(w.address().has_value());
    EXPECT_EQ(w.info()["count"], 1);
    EXPECT_TRUE(w.info()["spend"].is_string());  // the stored text until unlocked
    EXPECT_FAILS_WITH(w.import_ecdsa_pk(kEcdsaKey2), "Wallet must be unlocked");
    EXPECT_FAILS_WITH(w.new_address("", "", "", "ECDSA"), "Wallet must be unlocked");
    EXPECT_FAILS_WITH(w.set_spend("PIN", "1", "secret"), "Wallet must be unlocked");
    EXPECT_FAILS_WITH(w.unlock("plain"), "Password does not seem to match");
    EXPECT_TRUE(w.locked());
}

// lock() requires an encrypted wallet, unlock() on a plain wallet does nothing, and a wallet with
// no records cannot be encrypted.
TEST_F(MultiWalletTest, LockNeedsEncryption) {
    auto w = open();
    w.import_ecdsa_pk(kEcdsaKey);
    EXPECT_FAILS_WITH(w.lock(), "You have to encrypt your wallet first to use this feature");
    EXPECT_NO_THROW(w.unlock("anything"));  // a plain wallet is always unlocked
    EXPECT_FAILS_WITH(QuarvelMultiWallet(file("empty.json")).encrypt("p"), "Can't encrypt empty wallet.");
}

// Adding or relabelling in an encrypted wallet leaves the earlier stored entry byte-identical and
// stores only the new one encrypted. The result still unlocks with the same password.
TEST_F(MultiWalletTest, AddingToEncryptedWalletEncryptsOnlyTheNewEntry) {
    auto w = open();
    w.import_ecdsa_pk(kEcdsaKey);
    w.encrypt("pw");
    const auto before = on_disk()["addresses"];
    w.new_address("fresh", "", "", "ED25519");
    w.set_label(w.addresses()[1]["address"], "renamed");
    const auto after = on_disk()["addresses"];
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_TRUE(after[1].is_string());
    EXPECT_EQ(w.addresses()[1]["label"], "renamed");
    EXPECT_EQ(w.addresses()[1]["type"], "ED25519");
    // and it opens again under the same password
    auto reopened = open();
    reopened.unlock("pw");
    EXPECT_EQ(reopened.addresses()[1]["label"], "renamed");
}

// Each refusal throws its exact text and leaves both the loaded records and the file bytes
// unchanged. Length is checked before content, and an address already present is refused for
// either key type.
TEST_F(MultiWalletTest, RawKeyImportsAndTheirRefusals) {
    auto w = open();
    w.import_ecdsa_pk(kEcdsaKey, "e");
    w.import_ed25519_pk(kEd25519Seed, std::nullopt);
    const auto& e = w.addresses()[0];
    EXPECT_EQ(e["public_key"], "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(e["type"], "ECDSA");
    EXPECT_TRUE(e["address"].get<std::string>().starts_with("QVL1"));
    const auto& d = w.addresses()[1];
    EXPECT_EQ(d["public_key"], "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(d["type"], "ED25519");
    EXPECT_TRUE(d["label"].is_null());

    const std::string before = bytes_of("wallet.json");
    const std::string not_hex(64, 'z');
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { w.import_ecdsa_pk(kEcdsaKey.substr(1)); }, "Error importing the ECDSA pk, len != 64"},
        {[&] { w.import_ecdsa_pk(kEcdsaKey + "0"); }, "Error importing the ECDSA pk, len != 64"},
        {[&] { w.import_ecdsa_pk(not_hex); }, "Error importing the ECDSA pk."},
        {[&] { w.import_ecdsa_pk(std::string(64, '0')); }, "Error importing the ECDSA pk."},
        {[&] { w.import_ed25519_pk("abc"); }, "Error importing the ED25519 pk, len != 64"},
        {[&] { w.import_ed25519_pk(not_hex); }, "Error importing the ED25519 pk."},
        {[&] { w.import_ecdsa_pk(kEcdsaKey); }, "Duplicate address"},
        {[&] { w.import_ed25519_pk(kEd25519Seed); }, "Duplicate address"},
        {[&] { w.new_address("x", "", "", "DSA"); }, "Only RSA, ECDSA and ED25519 are available for now"},
        {[&] { w.import_der(file("missing.der")); }, "Error importing the der file"},
    };
    for (const auto& [op, text] : refusals) EXPECT_FAILS_WITH(op(), text);
    EXPECT_EQ(w.addresses().size(), 2u);
    EXPECT_EQ(bytes_of("wallet.json"), before);  // nothing was written
}

// Three legacy files are built: a bare PEM file, a JSON key file with the PEM in the clear, and
// one whose private key sits in a password container under "old".
TEST_F(MultiWalletTest, LegacyKeyFileImports) {
    const std::string pem = read_file(rsa1024_pem_path());
    const RsaKey key = RsaKey::from_pem(pem);
    const std::string address = rsa_address_of(key);

    // a bare PEM file: the file's text as private key, the exported public key
    std::ofstream(file("bare.der")) << pem;
    // JSON key files: plain, and with the private key in a password container
    keys_save(key.private_pem(), key.public_pem(), address, file("plain.der"));
    const Bytes sealed = container::encrypt("old", as_bytes(key.private_pem()), 1);
    keys_save(base64_encode(sealed), key.public_pem(), address, file("sealed.der"));

    auto w = open();
    // The preview reports the path, derived address, whether the private key is sealed, and old. A
    // missing file gives an empty address rather than throwing.
    EXPECT_EQ(w.wallet_preview(file("bare.der")),
              (ordered_json{{"file", file("bare.der").string()}, {"address", address}, {"encrypted", false}, {"old", true}}));
    EXPECT_EQ(w.wallet_preview(file("sealed.der"))["encrypted"], true);
    EXPECT_EQ(w.wallet_preview(file("missing.der"))["address"], "");

    // A bare PEM import stores the file text as the private key and has no type key.
    w.import_der(file("bare.der"), "bare");
    EXPECT_EQ(w.addresses()[0]["private_key"], pem);
    EXPECT_EQ(w.addresses()[0]["public_key"], key.public_pem());
    EXPECT_EQ(w.addresses()[0]["address"], address);
    EXPECT_FALSE(w.addresses()[0].contains("type"));
    // plain.der holds the same key, so its address is already in the wallet.
    EXPECT_FAILS_WITH(w.import_der(file("plain.der")), "Duplicate address");

    auto other = QuarvelMultiWallet(file("other.json"));
    // A sealed key file imports only when the third argument is the container's password.
    EXPECT_FAILS_WITH(other.import_der(file("sealed.der")), "Error importing the der file");
    EXPECT_FAILS_WITH(other.import_der(file("sealed.der"), "", "wrong"), "Error importing the der file");
    other.import_der(file("sealed.der"), "sealed", "old");
    EXPECT_EQ(other.addresses()[0]["private_key"], key.private_pem());
}

// Every scheme signs through the wallet, and the signature checks out as a node checks it.
TEST_F(MultiWalletTest, SigningVerifiesForEveryScheme) {
    auto w = open();
    std::ofstream(file("bare.der")) << read_file(rsa1024_pem_path());
    w.import_der(file("bare.der"));
    w.import_ecdsa_pk(kEcdsaKey2);
    w.import_ed25519_pk(kEd25519Seed);
    for (const auto& record : std::vector<ordered_json>(w.addresses())) {
        const std::string address = record["address"];
        w.set_address(address);
        EXPECT_EQ(w.info()["address"], address);
        const Transaction tx{1700000000.25, address, "recipient", 1.5, "", "data"};
        const auto sig = w.sign_encoded(tx.timestamp, address, tx.recipient, tx.amount, tx.operation, tx.openfield);
        ASSERT_TRUE(sig.has_value());
        EXPECT_NO_THROW(zentrix::SignerFactory::verify_qvl_signature(*sig, w.get_encoded_pubkey(),
                                                                     stringify_transaction(tx), address))
            << w.key_type();
    }
    // The ED25519 record was imported last, so it is selected when the loop ends, and its public
    // key decodes to 32 bytes.
    EXPECT_EQ(w.key_type(), "ED25519");
    EXPECT_EQ(base64_decode(w.get_encoded_pubkey()).size(), 32u);
    // Signing for any address other than the selected one is refused, naming both addresses.
    EXPECT_FAILS_WITH(w.sign_encoded(1, "other", "r", 1, "", ""),
                      "Address mismatch other vs " + *w.address());
    EXPECT_THROW(w.set_address("not-in-wallet"), ValueError);
}

// Changing the spend entry needs the current wallet password, which is empty while the wallet is
// plain. After encryption the entry is stored as encrypted text and comes back on unlock.
TEST_F(MultiWalletTest, SpendProtection) {
    auto w = open();
    w.import_ecdsa_pk(kEcdsaKey);
    EXPECT_FAILS_WITH(w.set_spend("PIN", "1", "nonempty"), "Password does not seem to match");
    w.set_spend("PIN", "4321");
    EXPECT_EQ(on_disk()["spend"], (ordered_json{{"type", "PIN"}, {"value", "4321"}}));
    w.set_spend("None", nullptr);
    EXPECT_EQ(w.info()["spend"], (ordered_json{{"type", nullptr}, {"value", nullptr}}));
    w.encrypt("master");
    EXPECT_FAILS_WITH(w.set_spend("PIN", "1"), "Password does not seem to match");
    w.set_spend("PIN", "777", "master");
    EXPECT_TRUE(on_disk()["spend"].is_string());
    auto reopened = open();
    reopened.unlock("master");
    EXPECT_EQ(reopened.info()["spend"]["value"], "777");
}

// An unknown address changes no record, but the wallet is still written out; the deleted file
// reappears with the kept label.
TEST_F(MultiWalletTest, SetLabelOfUnknownAddressStillSaves) {
    auto w = open();
    w.import_ecdsa_pk(kEcdsaKey, "kept");
    std::filesystem::remove(file("wallet.json"));
    w.set_label("unknown", "x");
    EXPECT_EQ(on_disk()["addresses"][0]["label"], "kept");
}

// A wallet file that cannot be read as one is never replaced or repaired.
TEST_F(MultiWalletTest, CorruptFileIsLeftUntouched) {
    const char* bad_files[] = {
        "",
        "{\"salt\": \"x\", \"spend\": {}, ",
        "[]",
        R"({"salt": "x", "spend": {"type": null, "value": null}, "addresses": []})",
        R"({"spend": {}, "encrypted": "no", "addresses": []})",
        R"({"spend": {}, "encrypted": false, "addresses": {}})",
        R"({"spend": {}, "encrypted": false, "addresses": [{"label": "no key"}]})",
        R"({"spend": "text", "encrypted": true, "addresses": [{"address": "plain in encrypted"}]})",
    };
    // The cases are empty text, truncated JSON, an array, missing or mistyped fields, a record
    // without a key, and a plain record in an encrypted wallet. Each must throw RuntimeError
    // naming the path and leave the file's bytes as they were.
    for (const char* content : bad_files) {
        { std::ofstream(file("wallet.json"), std::ios::binary) << content; }
        try {
            QuarvelMultiWallet w(file("wallet.json"));
            ADD_FAILURE() << "loaded: " << content;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(file("wallet.json").string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(bytes_of("wallet.json"), content);
    }
}

// A process that keeps changing the wallet is killed at random moments; the file always
// loads, with every address, and one of the labels written.
TEST_F(MultiWalletTest, KilledWriterNeverLeavesATornWallet) {
    {
        auto w = open();
        w.import_ecdsa_pk(kEcdsaKey, "start");
        w.import_ed25519_pk(kEd25519Seed, "other");
    }
    std::mt19937 rng(2024);
    for (int round = 0; round < 30; ++round) {
        // The child relabels in an endless loop and never returns. It only stops when killed, at a
        // random point between about 2 and 32 milliseconds.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto w = open();
            const std::string address = w.addresses()[0]["address"];
            for (int i = 0;; ++i) w.set_label(address, "label-" + std::to_string(i));
        }
        ::usleep(2000 + rng() % 30000);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Loading after each kill must find both records, the first with either its original label
        // or one of the written ones, and the second unchanged.
        auto w = open();
        ASSERT_EQ(w.addresses().size(), 2u);
        const std::string label = w.addresses()[0]["label"];
        EXPECT_TRUE(label == "start" || label.starts_with("label-")) << label;
        EXPECT_EQ(w.addresses()[1]["label"], "other");
    }
}
