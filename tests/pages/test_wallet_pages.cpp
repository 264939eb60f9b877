#include <fstream>
#include <regex>

#include "client/container.h"
#include "common/encoding.h"
#include "common/files.h"
#include "pages_fixture.h"

using namespace qv;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

const std::string kEcdsaKey2 = "18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725";

std::string rsa1024_pem() { return read_file(std::string(QV_TEST_DATA_DIR) + "/zentrix/rsa1024.pem"); }

std::size_t addresses_in_file(const fs::path& file) {
    return nlohmann::json::parse(read_file(file))["addresses"].size();
}

}  // namespace

TEST_F(PagesTest, LoadShowsTheAddressesAndBalancesOnRequest) {
    start();
    const Reply plain = get("/wallet/load");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_TRUE(has(plain.body, ">Click</a>"));
    EXPECT_TRUE(has(plain.body, ed25519_address()));
    EXPECT_TRUE(has(plain.body, "value=\"second\""));
    EXPECT_FALSE(has(plain.body, kEcdsaKey)) << "private keys never reach the page";
    EXPECT_FALSE(has(plain.body, "qv-balance-cell"));

    const Reply global = get("/wallet/load/global");
    EXPECT_FALSE(has(global.body, ">Click</a>"));
    EXPECT_TRUE(std::regex_search(global.body, std::regex("id=\"qv-global-balance\"[^>]*>\\d+\\.\\d+</a>")));

    const Reply detail = get("/wallet/load/global/detail");
    EXPECT_TRUE(has(detail.body, "qv-balance-cell"));
    EXPECT_FALSE(has(detail.body, ">Click</a>"));
}

TEST_F(PagesTest, SelectingAnAddressSetsTheCookie) {
    start();
    address_cookie.clear();
    const Reply selected = get("/wallet/load_address/" + ed25519_address() + "?_xsrf=" + kXsrf);
    EXPECT_EQ(selected.header("Location"), "/wallet/load");
    EXPECT_TRUE(selected.sets_cookie("address"));
    EXPECT_EQ(app->quarvel_client().address(), ed25519_address());

    const Reply unknown = get("/wallet/load_address/nowhere?_xsrf=" + kXsrf);
    EXPECT_TRUE(has(unknown.body, "Error: Address nowhere is not in this wallet")) << unknown.body;
    EXPECT_FALSE(unknown.sets_cookie("address"));
    EXPECT_EQ(get("/wallet/load_address/" + ecdsa_address()).status, 403) << "the token is checked on GET";
    EXPECT_EQ(get("/wallet/load_address?_xsrf=" + kXsrf).status, 400);
    EXPECT_EQ(get("/wallet/unknown").status, 404);
    EXPECT_EQ(get("/wallet/").status, 404);
}

TEST_F(PagesTest, LockedWalletRefusesTheAddressPages) {
    start();
    ASSERT_EQ(post("/wallet/protection", {{"action", "set_master"}, {"new_master_password", "pw"},
                                          {"new_master_password2", "pw"}})
                  .header("Location"),
              "/wallet/info");
    ASSERT_EQ(post("/wallet/protection", {{"action", "lock"}}).header("Location"), "/wallet/info");
    const std::string keyfile = (dir / "key.der").string();
    std::ofstream(keyfile) << rsa1024_pem();
    const std::string targets[] = {
        "/wallet/load",
        "/wallet/import_der/" + web::url_encode(keyfile) + "?_xsrf=" + kXsrf,
        "/wallet/import_encrypted_der1/" + web::url_encode(keyfile),
        "/wallet/import_key?privkey=" + kEcdsaKey2 + "&label=x&import=1&_xsrf=" + kXsrf,
    };
    for (const auto& target : targets) {
        const Reply reply = get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_TRUE(has(reply.body, "You have to unlock your wallet first")) << target;
    }
    EXPECT_TRUE(has(post("/wallet/protection", {{"action", "unlock"}, {"master_password", "wrong"}}).body,
                    "Error: Password does not seem to match"));
    EXPECT_TRUE(wallet().locked());
    EXPECT_EQ(post("/wallet/protection", {{"action", "unlock"}, {"master_password", "pw"}}).header("Location"),
              "/wallet/info");
    EXPECT_FALSE(wallet().locked());
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u);
}

TEST_F(PagesTest, NewAddressesUpToTheLimit) {
    app::Options options;
    options.maxa = 3;
    start(options);
    EXPECT_EQ(get("/wallet/new_address?addresstype=ECDSA").status, 403) << "the token is checked on GET";
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u);

    EXPECT_EQ(post("/wallet/new_address", {{"label", "third"}, {"addresstype", "ED25519"}}).header("Location"),
              "/wallet/load");
    EXPECT_EQ(wallet().addresses().back()["label"], "third");
    EXPECT_EQ(wallet().addresses().back()["type"], "ED25519");

    const std::string limit = "Max of 3\u00a0addresses reached.";
    EXPECT_TRUE(has(post("/wallet/new_address", {{"addresstype", "ECDSA"}}).body, limit));
    ASSERT_EQ(post("/wallet/protection", {{"action", "set_master"}, {"new_master_password", "pw"},
                                          {"new_master_password2", "pw"}})
                  .status,
              302);
    ASSERT_EQ(post("/wallet/protection", {{"action", "lock"}}).status, 302);
    EXPECT_TRUE(has(post("/wallet/new_address", {{"addresstype", "ECDSA"}}).body, limit)) << "counted while locked";
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 3u);
}

TEST_F(PagesTest, NewAddressWithAnUnknownSchemeFails) {
    start();
    const Reply reply = post("/wallet/new_address", {{"addresstype", "DSA"}});
    EXPECT_TRUE(has(reply.body, "Error: Only RSA, ECDSA and ED25519 are available for now"));
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u);
}

TEST_F(PagesTest, LabelsChange) {
    start();
    EXPECT_EQ(post("/wallet/set_label", {{"address", ed25519_address()}, {"label", "savings"}}).header("Location"),
              "/wallet/load");
    EXPECT_EQ(wallet().get_key(ed25519_address())->at("label"), "savings");
    EXPECT_EQ(get("/wallet/set_label?address=" + ed25519_address() + "&label=x").status, 403);
}

TEST_F(PagesTest, RawKeysAreShownThenImported) {
    start();
    const Reply preview = post("/wallet/import_key", {{"key_type", " ed25519 "}, {"privkey", std::string(64, '1')},
                                                      {"label", "cold"}});
    EXPECT_TRUE(has(preview.body, "id=\"qv-import-scheme\">ED25519<")) << preview.body;
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u) << "the preview stores nothing";

    const Form both{{"key_type", "ECDSA"}, {"privkey", kEcdsaKey2}, {"label", "x"}, {"import", "1"}, {"cancel", "1"}};
    EXPECT_EQ(post("/wallet/import_key", both).header("Location"), "/wallet/load");
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u) << "cancel wins over import";

    const Form import{{"key_type", "secp"}, {"privkey", kEcdsaKey2}, {"label", "imported"}, {"import", "1"}};
    EXPECT_EQ(post("/wallet/import_key", import).header("Location"), "/wallet/load");
    EXPECT_EQ(wallet().addresses().back()["type"], "ECDSA");
    EXPECT_TRUE(has(post("/wallet/import_key", import).body, "Error: Duplicate address"));

    const struct {
        std::string privkey, expected;
    } bad[] = {
        {std::string(63, '1'), "Error: Error importing the ECDSA pk, len != 64"},
        {std::string(64, 'z'), "Error: Error importing the ECDSA pk."},
    };
    for (const auto& c : bad)
        EXPECT_TRUE(has(post("/wallet/import_key", {{"privkey", c.privkey}, {"label", ""}}).body, c.expected))
            << c.privkey;
    EXPECT_EQ(post("/wallet/import_key", {{"privkey", kEcdsaKey2}}).status, 400) << "label is required";
}

TEST_F(PagesTest, KeyFilesComeFromThePrivateFolderOnly) {
    start();
    const fs::path outside = fs::path(QV_TEST_DATA_DIR) / "zentrix" / "rsa1024.pem";
    for (const std::string& path : {outside.string(), (dir / ".." / "x.der").string()}) {
        const Reply refused = get("/wallet/import_der/" + web::url_encode(path) + "?_xsrf=" + kXsrf);
        EXPECT_TRUE(has(refused.body, "Key files are imported from the private folder only")) << path;
    }
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u);

    std::ofstream(dir / "bare.der") << rsa1024_pem();
    const Reply listed = get("/wallet/load");
    const std::string bare = web::url_encode((dir / "bare.der").string());
    EXPECT_TRUE(has(listed.body, "/wallet/import_der/" + bare));
    const Reply imported = get("/wallet/import_der/" + bare + "?_xsrf=" + kXsrf);
    EXPECT_EQ(imported.header("Location"), "/wallet/load") << imported.body;
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 3u);
    EXPECT_EQ(get("/wallet/import_der/bare.der").status, 403) << "the token is checked on GET";
}

TEST_F(PagesTest, EncryptedKeyFilesNeedTheirPassword) {
    start();
    // a key file whose private key is held in the password container
    const std::string pem = rsa1024_pem();
    const std::string sealed = base64_encode(container::encrypt("file-pw", as_bytes(pem), 1));
    const nlohmann::ordered_json doc{{"Private Key", sealed}, {"Public Key", "unused"}, {"Address", "a1"}};
    std::ofstream(dir / "sealed.der") << doc.dump(4);
    const std::string file = (dir / "sealed.der").string();

    EXPECT_TRUE(has(get("/wallet/load").body, "/wallet/import_encrypted_der1/"));
    const Reply form = get("/wallet/import_encrypted_der1/" + web::url_encode(file));
    EXPECT_TRUE(has(form.body, "name=\"wallet_file\" value=\"" + file + "\""));
    EXPECT_TRUE(has(get("/wallet/import_encrypted_der2?wallet_file=x&wallet_password=y").body, "Error"));

    const Reply wrong = post("/wallet/import_encrypted_der2", {{"wallet_file", file}, {"wallet_password", "nope"}});
    EXPECT_TRUE(has(wrong.body, "Error: Error importing the der file"));
    const Reply right = post("/wallet/import_encrypted_der2", {{"wallet_file", file}, {"wallet_password", "file-pw"}});
    EXPECT_EQ(right.header("Location"), "/wallet/load");
    EXPECT_EQ(wallet().addresses().back()["address"], "a1");
    EXPECT_EQ(post("/wallet/import_encrypted_der2", {{"wallet_file", file}}).status, 400);
}

TEST_F(PagesTest, ProtectionForms) {
    start();
    EXPECT_EQ(get("/wallet/protection?action=lock").header("Location"), "/wallet/info");
    EXPECT_TRUE(has(post("/wallet/protection", {{"action", "set_master"}, {"new_master_password", "a"},
                                                {"new_master_password2", "b"}})
                        .body,
                    "Passwords do not match"));
    EXPECT_FALSE(nlohmann::json::parse(read_file(dir / "wallet.json"))["encrypted"].get<bool>());
    EXPECT_TRUE(has(post("/wallet/protection", {{"action", "lock"}}).body,
                    "Error: You have to encrypt your wallet first to use this feature"));

    EXPECT_TRUE(has(post("/wallet/protection", {{"action", "set_spend"}, {"spend_type", "PIN"}, {"spend_value", ""}})
                        .body,
                    "Error: PIN code can't be empty"));
    ASSERT_EQ(post("/wallet/protection", {{"action", "set_spend"}, {"spend_type", "PIN"}, {"spend_value", "1"}}).status,
              302);
    EXPECT_EQ(wallet().info()["spend"]["type"], "PIN");
    ASSERT_EQ(post("/wallet/protection", {{"action", "set_spend"}, {"spend_type", "None"}, {"spend_value", ""}}).status,
              302);
    EXPECT_TRUE(wallet().info()["spend"]["type"].is_null());
    EXPECT_EQ(post("/wallet/protection", {{"action", "other"}}).header("Location"), "/wallet/info");
}

TEST_F(PagesTest, ReadOnlyModeRefusesWritesButLocksAndUnlocks) {
    {
        // a wallet with a master password, made before the read-only start
        QuarvelMultiWallet plain(dir / "wallet.json");
        plain.encrypt("pw");
    }
    app::Options options;
    options.romode = true;
    start(options);
    const std::string keyfile = web::url_encode((dir / "key.der").string());
    const std::string writes[] = {
        "/wallet/import_der/" + keyfile + "?_xsrf=" + kXsrf,
        "/wallet/import_encrypted_der1/" + keyfile,
        "/wallet/import_key?privkey=" + kEcdsaKey2 + "&label=x&import=1&_xsrf=" + kXsrf,
        "/wallet/create?wallet=main&_xsrf=" + kXsrf,
        "/wallet/new_address?_xsrf=" + kXsrf,
        "/wallet/set_label?address=a&label=b&_xsrf=" + kXsrf,
    };
    for (const auto& target : writes)
        EXPECT_TRUE(has(get(target).body, "Read only mode, command is not allowed")) << target;
    EXPECT_TRUE(has(post("/wallet/import_encrypted_der2", {{"wallet_file", "f"}, {"wallet_password", "p"}}).body,
                    "Read only mode, command is not allowed"));
    EXPECT_FALSE(fs::exists(dir / "main.der"));

    ASSERT_EQ(post("/wallet/protection", {{"action", "unlock"}, {"master_password", "pw"}}).status, 302);
    EXPECT_FALSE(wallet().locked());
    const Reply spend =
        post("/wallet/protection", {{"action", "set_spend"}, {"spend_type", "PIN"}, {"spend_value", "1"}});
    EXPECT_EQ(spend.status, 200);
    EXPECT_TRUE(spend.body.empty());
    EXPECT_TRUE(wallet().info()["spend"]["type"].is_null());
    ASSERT_EQ(post("/wallet/protection", {{"action", "lock"}}).status, 302);
    EXPECT_TRUE(wallet().locked());
    EXPECT_TRUE(has(get("/wallet/info").body, "id=\"qv-unlock-form\""));
}

TEST_F(PagesTest, CreateMakesALegacyKeyFileThatEveryPageServes) {
    start();
    for (const std::string name : {"a/b", "../main", "/tmp/main"})
        EXPECT_TRUE(has(get("/wallet/create?wallet=" + name + "&_xsrf=" + kXsrf).body,
                        "Error creating " + name + ".der"))
            << name;
    EXPECT_EQ(get("/wallet/create?wallet=x?y&_xsrf=" + kXsrf).status, 400) << "one \"?\" only";
    EXPECT_EQ(get("/wallet/create?wallet=main").status, 403) << "the token is checked on GET";

    const Reply created = get("/wallet/create?wallet=main.der&_xsrf=" + kXsrf);
    ASSERT_EQ(created.header("Location"), "/wallet/info") << created.body;
    ASSERT_TRUE(fs::is_regular_file(dir / "main.der"));
    EXPECT_TRUE(has(get("/wallet/create?wallet=main&_xsrf=" + kXsrf).body, "This file already exists: main.der"));

    // the new single-key file is the active wallet until the next start
    const std::string legacy_address = nlohmann::json::parse(read_file(dir / "main.der"))["Address"];
    const std::string pages[] = {"/", "/wallet/info", "/wallet/load", "/wallet/load/global/detail",
                                 "/transactions/", "/transactions/send", "/transactions/receive"};
    for (const auto& page : pages) {
        const Reply reply = get(page);
        EXPECT_EQ(reply.status, 200) << page << "\n" << reply.body;
        EXPECT_TRUE(has(reply.body, legacy_address)) << page;
    }
    EXPECT_TRUE(has(get("/wallet/info").body, "id=\"qv-legacy-notice\""));
    const Reply needs_main = post("/wallet/new_address", {{"addresstype", "ECDSA"}});
    EXPECT_TRUE(has(needs_main.body, "This needs the main wallet file (wallet.json)"));
    EXPECT_TRUE(has(post("/wallet/protection", {{"action", "lock"}}).body, "This needs the main wallet file"));
    EXPECT_EQ(addresses_in_file(dir / "wallet.json"), 2u);
}
