// The client's wallet operations: loading, selecting, sending, signing and messages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/client.h"
#include "client/crypto_tx.h"
#include "client/multiwallet.h"
#include "client/wallet.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "fakes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::CapturedLog;
using test::closed_port;
using test::FakeClock;
using test::FakeNode;
using test::Reply;
using test::TempDir;

class ClientWallet : public ::testing::Test {
protected:
    // A plain multi-address wallet file with one address of each quick scheme.
    std::vector<ordered_json> make_wallet(const fs::path& file) {
        QuarvelMultiWallet wallet(file);
        wallet.new_address("e", "", "", "ECDSA");
        wallet.new_address("d", "", "", "ED25519");
        return wallet.addresses();
    }
    std::unique_ptr<QuarvelClient> make_client() {
        ClientSettings settings;
        settings.clock = clock.fn();
        settings.discovery.benchmark.node_port = closed_port();
        return std::make_unique<QuarvelClient>(std::vector<std::string>{node.ipport()}, log.logger(), "", false,
                                               settings);
    }
    // A client with the wallet loaded and the given record's address selected.
    std::unique_ptr<QuarvelClient> client_with(const fs::path& file, const ordered_json& record) {
        auto client = make_client();
        client->load_multi_wallet(file);
        client->set_address(record["address"]);
        return client;
    }

    TempDir dir;
    FakeClock clock;
    FakeNode node;
    CapturedLog log;
};

TEST_F(ClientWallet, SendSubmitsTheSignedTransaction) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    node.on("mpinsert", ordered_json::array({"mpinsert", "Success"}));
    std::vector<std::string> errors;

    const auto txid = client->send("recipient", 1.5, "op", "data", errors);
    ASSERT_EQ(node.count("mpinsert"), 1u);
    const ordered_json tx = node.calls("mpinsert")[0][0];
    ASSERT_EQ(tx.size(), 8u);
    EXPECT_EQ(tx[0], "1700000000.00");
    EXPECT_EQ(tx[1], records[0]["address"]);
    EXPECT_EQ(tx[2], "recipient");
    EXPECT_EQ(tx[3], "1.50000000");
    EXPECT_EQ(tx[5], client->active_wallet()->get_encoded_pubkey());
    EXPECT_EQ(tx[6], "op");
    EXPECT_EQ(tx[7], "data");
    // the signature covers exactly the submitted fields (ECDSA nonces are deterministic)
    const Transaction signed_tx{std::stod(tx[0].get<std::string>()), tx[1], "recipient", 1.5, "op", "data"};
    EXPECT_EQ(tx[4], sign_with_ecdsa_key(signed_tx, records[0]["private_key"]));
    EXPECT_EQ(txid, tx[4].get<std::string>().substr(0, 56));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ClientWallet, SendTimestampFollowsTheServerClock) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[1]);
    node.on("mpinsert", ordered_json::array({"Success"}));
    node.on("wstatusget", ordered_json::object());
    struct Case {
        double local;
        double server_offset;  // server clock minus ours
        const char* submitted;
    };
    for (const Case& c : std::vector<Case>{
             {1700000000.0, -10, "1699999989.90"},  // we are ahead: 10.1 s back
             {1700000000.0, 10, "1700000000.00"},   // we are behind: unchanged
             {1700000000.126, 0, "1700000000.13"},
             {1700000000.125, 0, "1700000000.12"},  // rounding of the binary value
         }) {
        clock.set(c.local);
        node.on("statusjson", ordered_json{{"server_timestamp", c.local + c.server_offset}});
        client->clear_cache();
        client->status();
        ASSERT_TRUE(client->send("r", 1));
        EXPECT_EQ(node.calls("mpinsert").back()[0][0], c.submitted) << c.local << " " << c.server_offset;
    }
}

TEST_F(ClientWallet, SendReportsTheNodesRefusal) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    const std::vector<std::pair<ordered_json, std::string>> cases{
        {ordered_json::array({"mpinsert", "Mempool: insufficient balance"}), "Mempool: insufficient balance"},
        {ordered_json::array({"x", 5}), "5"},
        {"Refused", "Refused"},
        {"", "Server timeout"},  // the wire layer's answer when no reply came in time
        {ordered_json::array(), "Server timeout"},
    };
    for (const auto& [reply, text] : cases) {
        node.on("mpinsert", reply);
        std::vector<std::string> errors;
        EXPECT_EQ(client->send("r", 1, "", "", errors), std::nullopt) << reply;
        EXPECT_EQ(errors, std::vector<std::string>{text}) << reply;
    }
}

// The node took the transaction but its reply was lost: the connection's retry is refused
// as a known transaction. The send must not be reported as failed (the user would pay again)
// when the node lists the transaction, in its mempool or in the chain.
TEST_F(ClientWallet, SendThatTheNodeHoldsDespiteALostReplySucceeds) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    const std::string known = "Refused: this transaction is already known";
    for (const std::string where : {"mpgetfor", "addlistlim", "nowhere"}) {
        SCOPED_TRACE(where);
        const std::size_t before = node.count("mpinsert");
        node.on("mpinsert", [this, before, known](const ordered_json&) {
            return node.count("mpinsert") == before + 1 ? Reply::hang_up() : Reply(known);
        });
        const auto submitted_signature = [this, before] { return node.calls("mpinsert")[before][0][4]; };
        for (const std::string list : {"mpgetfor", "addlistlim"}) {
            node.on(list, [where, list, submitted_signature](const ordered_json&) {
                ordered_json row = ordered_json::array({1, "1700000000.00", "sender", "r", "1.00000000"});
                row.push_back(where == list ? submitted_signature() : ordered_json("another signature"));
                return Reply(ordered_json::array({row}));
            });
        }
        std::vector<std::string> errors;
        const auto txid = client->send("r", 1, "", "", errors);
        ASSERT_EQ(node.count("mpinsert"), before + 2);  // the lost attempt and the wire retry
        if (where == "nowhere") {
            EXPECT_EQ(txid, std::nullopt);
            EXPECT_EQ(errors, std::vector<std::string>{known});
        } else {
            EXPECT_EQ(txid, submitted_signature().get<std::string>().substr(0, 56));
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST_F(ClientWallet, SendFailuresBeforeTheNodeAddNothingToTheErrors) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    client->multiwallet().set_address(records[1]["address"]);  // the wallet's own address moved
    std::vector<std::string> errors;
    EXPECT_EQ(client->send("r", 1, "", "", errors), std::nullopt);

    auto cut_off = make_client();
    cut_off->load_multi_wallet(dir / "wallet.json");
    cut_off->set_address(records[0]["address"]);
    node.on("mpinsert", [](const ordered_json&) { return Reply::hang_up(); });
    EXPECT_EQ(cut_off->send("r", 1, "", "", errors), std::nullopt);

    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(node.count("mpinsert"), 2u);  // only the connected attempt, sent twice by the wire retry
}

TEST_F(ClientWallet, EncryptToAKeyTheNodeKnowsAndTheOwnerDecrypts) {
    const auto senders = make_wallet(dir / "sender.json");
    const auto owners = make_wallet(dir / "owner.json");
    for (const ordered_json& owner_record : owners) {
        node.on("pubkeyget", ordered_json(owner_record["public_key"]));
        auto sender = client_with(dir / "sender.json", senders[0]);
        const std::string envelope = sender->encrypt("meet at nine \u00e9", owner_record["address"]);
        EXPECT_EQ(node.calls("pubkeyget").back(), ordered_json::array({owner_record["address"]}));

        auto owner = client_with(dir / "owner.json", owner_record);
        EXPECT_EQ(owner->decrypt(envelope), "meet at nine \u00e9") << owner_record["type"];
        EXPECT_THROW(sender->decrypt(envelope), ValueError);
    }
}

TEST_F(ClientWallet, EncryptWithoutTheRecipientKeyFails) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    try {
        client->encrypt("m", "someone");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Could not fetch recipient public key: Socket EOF");
    }
    EXPECT_EQ(node.count("pubkeyget"), 4u);  // two attempts, each retried by the wire layer

    node.on("pubkeyget", ordered_json(nullptr));
    try {
        client->encrypt("m", "someone");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Could not fetch recipient public key: None");
    }
    EXPECT_EQ(node.count("pubkeyget"), 5u);
}

TEST_F(ClientWallet, SelectingAnotherAddressClearsTheCache) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    client->_set_cache("k", 1);
    client->set_address(records[0]["address"]);
    EXPECT_TRUE(client->_get_cached("k"));
    client->set_address(records[1]["address"]);
    EXPECT_FALSE(client->_get_cached("k"));
    EXPECT_EQ(client->address(), records[1]["address"]);
    EXPECT_THROW(client->set_address("not-in-wallet"), ValueError);
    EXPECT_EQ(client->address(), records[1]["address"]);
}

TEST_F(ClientWallet, AFailedLoadKeepsTheActiveWallet) {
    const auto records = make_wallet(dir / "wallet.json");
    auto client = client_with(dir / "wallet.json", records[0]);
    write_file_atomic(dir / "broken.json", "{broken");
    write_file_atomic(dir / "broken.der", "{broken");
    EXPECT_THROW(client->load_multi_wallet(dir / "broken.json"), std::exception);
    EXPECT_THROW(client->load_wallet(dir / "broken.der"), std::exception);
    EXPECT_EQ(client->address(), records[0]["address"]);
    EXPECT_EQ(client->wallet_file(), dir / "wallet.json");
    EXPECT_EQ(read_file(dir / "broken.json"), "{broken");
}

TEST_F(ClientWallet, LegacyWalletRefusesMultiAddressOperations) {
    auto client = make_client();
    EXPECT_FALSE(client->active_wallet()->is_multi());
    try {
        client->set_address("a");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Not a Multiwallet");
    }
}

TEST_F(ClientWallet, NewWalletNeverOverwrites) {
    write_file_atomic(dir / "taken.der", "keep me");
    EXPECT_FALSE(make_client()->new_wallet(dir / "taken.der"));
    EXPECT_EQ(read_file(dir / "taken.der"), "keep me");
}

TEST_F(ClientWallet, ListWalletsPreviewsKeyFilesOnly) {
    write_file_atomic(dir / "one.der", R"({"Private Key": "x", "Public Key": "y", "Address": "abc"})");
    fs::create_directory(dir / "folder.der");
    write_file_atomic(dir / "notes.txt", "");
    const ordered_json previews = make_client()->list_wallets(dir.path());
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0]["file"], (dir / "one.der").string());
    EXPECT_THROW(make_client()->list_wallets(dir / "missing"), RuntimeError);
}

TEST_F(ClientWallet, RecipientsThatNeedAMessage) {
    for (const std::string& address : default_message_recipients()) {
        EXPECT_EQ(address.size(), 56u);
        EXPECT_TRUE(is_hex(address));
        EXPECT_TRUE(QuarvelClient::reject_empty_message_for(address));
    }
    EXPECT_FALSE(QuarvelClient::reject_empty_message_for(std::string(56, 'a')));
    EXPECT_TRUE(QuarvelClient::reject_empty_message_for("x", {"y", "x"}));
}

TEST_F(ClientWallet, UserSubdirIsAPrivateFolderInTheHomeDirectory) {
    const char* saved = std::getenv("HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    const fs::path made = QuarvelClient::user_subdir("quarvel-private");
    ::setenv("HOME", previous.c_str(), 1);
    EXPECT_EQ(made, dir / "quarvel-private");
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The only test that makes a 4096-bit RSA key.
TEST_F(ClientWallet, FirstStartMakesADefaultRsaAddressAndLegacyKeysUseRsa) {
    auto client = make_client();
    client->load_multi_wallet(dir / "wallet.json");
    EXPECT_EQ(client->address(), std::nullopt);
    ASSERT_EQ(QuarvelMultiWallet(dir / "wallet.json").addresses().size(), 1u);
    const ordered_json record = client->multiwallet().addresses().at(0);
    EXPECT_EQ(record["label"], "default");
    EXPECT_EQ(record.value("type", "RSA"), "RSA");

    // the same key as a legacy key file
    keys_save(record["private_key"].get<std::string>(), record["public_key"].get<std::string>(),
              record["address"].get<std::string>(), dir / "legacy.der");
    client->load_wallet(dir / "legacy.der");
    EXPECT_EQ(client->address(), record["address"]);
    const auto signature = client->sign("hello");
    ASSERT_TRUE(signature);
    const RsaKey key = RsaKey::from_pem(record["private_key"].get<std::string>());
    EXPECT_TRUE(key.verify_sha1(as_bytes("hello"), base64_decode(*signature)));

    node.on("pubkeyget", ordered_json(record["public_key"]));
    EXPECT_EQ(client->decrypt(client->encrypt("to myself", record["address"])), "to myself");
}

}  // namespace
}  // namespace qv
