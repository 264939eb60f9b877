/*
 * Exercises the legacy RSA key-file wallet. It covers QuarvelWallet loading JSON key files written
 * by keys_save, signing transactions that SignerFactory then verifies, and creating new key files
 * with new_. It also covers keys_load turning a private/public pair of files in the current folder
 * into "wallet.der". Each test starts in the fixture's temporary folder, with the shared RSA key,
 * its PEM text and its address prepared in SetUp. File modes, address checks and PEM armour checks
 * are asserted alongside.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "client/crypto_tx.h"
#include "client/wallet.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "wallet_fixture.h"
#include "zentrix/signerfactory.h"

using namespace qv;
using namespace qv::test;
using nlohmann::ordered_json;

namespace {

class LegacyWalletTest : public WalletTest {
protected:
    // Reads the shared 1024-bit RSA test key and derives its address with rsa_address_of, so every
    // test compares against one known address.
    void SetUp() override {
        WalletTest::SetUp();
        pem = read_file(rsa1024_pem_path());
        key = RsaKey::from_pem(pem);
        address = rsa_address_of(key);
    }
    // The two-file form and "wallet.der" live in the current folder.
    struct InDir {
        // Changes the working folder for the lifetime of the object and restores it in the
        // destructor; the change is process-wide, so relative paths anywhere resolve against dir
        // meanwhile.
        explicit InDir(const std::filesystem::path& d) : old(std::filesystem::current_path()) {
            std::filesystem::current_path(d);
        }
        ~InDir() { std::filesystem::current_path(old); }
        std::filesystem::path old;
    };

    std::string pem;
    RsaKey key;
    std::string address;
};

}  // namespace

// A path with no file behind it yields an empty wallet rather than an error: no address, an empty
// key, and info reporting an empty address and not encrypted.
TEST_F(LegacyWalletTest, MissingFileGivesAnEmptyWallet) {
    QuarvelWallet w(file("none.der"));
    EXPECT_FALSE(w.address().has_value());
    EXPECT_EQ(w.info(), (ordered_json{{"address", ""}, {"file", file("none.der").string()}, {"encrypted", false}}));
    EXPECT_TRUE(w.key().empty());
}

TEST_F(LegacyWalletTest, PlainAndEncryptedKeyFiles) {
    keys_save(key.private_pem(), key.public_pem(), address, file("plain.der"));
    // A private-key text that is not a PEM is stored as-is and read back as encrypted: the wallet
    // still knows the address and public key but holds no usable key, so signing throws.
    keys_save("c2VhbGVkIGtleQ==", key.public_pem(), address, file("sealed.der"));
    // keys_save leaves the key file readable and writable by its owner only.
    EXPECT_EQ(mode_of(file("plain.der")), 0600u);

    QuarvelWallet plain(file("plain.der"));
    EXPECT_EQ(plain.address(), address);
    EXPECT_EQ(plain.info()["encrypted"], false);
    EXPECT_FALSE(plain.key().empty());
    // The encoded public key is the base64 of the public PEM text itself.
    EXPECT_EQ(plain.get_encoded_pubkey(), base64_encode(as_bytes(key.public_pem())));

    QuarvelWallet sealed(file("sealed.der"));
    EXPECT_EQ(sealed.address(), address);
    EXPECT_EQ(sealed.info()["encrypted"], true);
    EXPECT_TRUE(sealed.key().empty());
    EXPECT_EQ(sealed.wallet_preview(file("sealed.der")),
              (ordered_json{{"file", file("sealed.der").string()}, {"address", address}, {"encrypted", true}}));
    EXPECT_THROW(sealed.sign_encoded(1, address, "r", 1, "", ""), std::exception);

    // a bare key file is not a JSON key file
    std::ofstream(file("bare.der")) << pem;
    // Raw PEM text without the JSON wrapper is refused with ValueError instead of giving an empty
    // wallet.
    EXPECT_THROW(QuarvelWallet{file("bare.der")}, ValueError);
}

TEST_F(LegacyWalletTest, SignsWhatNodesVerify) {
    keys_save(key.private_pem(), key.public_pem(), address, file("w.der"));
    QuarvelWallet w(file("w.der"));
    // The fractional timestamp must survive into the signed text: the signature is checked over
    // stringify_transaction of the same fields, which ties sign_encoded's message layout to what
    // verify_qvl_signature is given.
    const Transaction tx{1700000000.5, address, "recipient", 2.25, "op", "data"};
    const auto sig = w.sign_encoded(tx.timestamp, address, tx.recipient, tx.amount, tx.operation, tx.openfield);
    ASSERT_TRUE(sig.has_value());
    EXPECT_NO_THROW(
        zentrix::SignerFactory::verify_qvl_signature(*sig, w.get_encoded_pubkey(), stringify_transaction(tx), address));
    // Signing for an address other than the wallet's throws ValueError whose text names the given
    // address first and the wallet's second.
    try {
        w.sign_encoded(1, "someone", "r", 1, "", "");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Address mismatch someone vs " + address);
    }
}

TEST_F(LegacyWalletTest, NewKeyFile) {
    QuarvelWallet w(file("none.der"));
    std::ofstream(file("taken.der")) << "keep";
    // new_ refuses an existing file and leaves its content untouched.
    EXPECT_FALSE(w.new_(file("taken.der")));
    EXPECT_EQ(bytes_of("taken.der"), "keep");

    ASSERT_TRUE(w.new_(file("new.der")));
    const auto doc = ordered_json::parse(bytes_of("new.der"));
    const std::string pub = doc["Public Key"];
    // The generated key differs from the fixture's, yet its stored public PEM text has this exact
    // length, and the address is the hex SHA-224 of that text.
    EXPECT_EQ(pub.size(), 799u);
    EXPECT_EQ(doc["Address"], hex_encode(sha224(as_bytes(pub))));
    EXPECT_EQ(mode_of(file("new.der")), 0600u);
    EXPECT_EQ(QuarvelWallet(file("new.der")).address(), doc["Address"].get<std::string>());
}

TEST_F(LegacyWalletTest, TwoFileFormIsUpgraded) {
    // keys_load takes no path and reads relative names, hence the folder switch.
    InDir in(dir);
    std::ofstream("privkey.der") << pem;
    std::ofstream("pubkey.der") << key.public_pem();
    const auto v = keys_load();
    EXPECT_FALSE(v.encrypted);
    EXPECT_TRUE(v.unlocked);
    EXPECT_EQ(v.address, address);
    EXPECT_EQ(v.public_key_b64, base64_encode(as_bytes(key.public_pem())));
    EXPECT_EQ(v.keyfile, "wallet.der");
    EXPECT_EQ(ordered_json::parse(read_file("wallet.der"))["Private Key"], key.private_pem());

    // with "wallet.der" present the two-file form is ignored
    std::ofstream("pubkey.der") << "garbage";
    EXPECT_EQ(keys_load().address, address);
}

TEST_F(LegacyWalletTest, EncryptedTwoFileFormKeepsItsText) {
    InDir in(dir);
    // A private file that does not parse as a key is taken as encrypted: its text is kept verbatim
    // in private_key and key stays empty.
    std::ofstream("privkey.der") << "not a key";
    std::ofstream("pubkey.der") << key.public_pem();
    const auto v = keys_load();
    EXPECT_TRUE(v.encrypted);
    EXPECT_TRUE(v.key.empty());
    EXPECT_EQ(v.private_key.str(), "not a key");
}

TEST_F(LegacyWalletTest, PublicKeyLengthIsChecked) {
    // Dropping the first character of the public PEM makes keys_load_new reject the file, naming
    // the length it found.
    keys_save(pem, key.public_pem().substr(1), address, file("short.der"));
    try {
        keys_load_new(file("short.der"));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid public key length: 270");
    }
}

TEST_F(LegacyWalletTest, AddressAndPemChecks) {
    const std::string hex56(56, 'a');
    const std::pair<std::string, bool> addresses[] = {
        {hex56, true}, {hex56 + "tail", true}, {std::string(56, 'A'), false}, {hex56.substr(1), false}, {"", false}};
    for (const auto& [text, valid] : addresses) EXPECT_EQ(address_validate(text), valid) << text;

    // validate_pem takes the base64 of the PEM text, the same form as get_encoded_pubkey.
    EXPECT_NO_THROW(validate_pem(base64_encode(as_bytes(key.public_pem()))));
    const std::pair<std::string, std::string> bad[] = {
        {"no armour", "Not a valid PEM pre boundary"},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PRIVATE KEY-----", "Not a valid PEM post boundary"},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\nmore", "Not a valid PEM post boundary"},
    };
    // A missing BEGIN line fails the pre-boundary check, while a mismatched END label or text
    // after the END line fails the post-boundary check.
    for (const auto& [text, message] : bad) {
        try {
            validate_pem(base64_encode(as_bytes(text)));
            ADD_FAILURE() << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}
