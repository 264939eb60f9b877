// Signed transactions against a real quarvel-devnode: acceptance, mempool, blocks,
// refusals, aliases and concurrent spending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "accounts.h"
#include "client/util.h"
#include "devnode.h"

namespace qv::test {
namespace {

std::string last_text(const Json& reply) { return reply.is_array() && !reply.empty() ? reply.back().dump() : reply.dump(); }

std::string fund(const Account& a, const std::string& amount) { return a.address + "=" + amount; }

TEST(DevNodeTransactions, SignedTransfersOfEverySchemeReachMempoolThenBlock) {
    const Account senders[] = {ecdsa_account(kEcdsaKey1), ed25519_account(kEd25519Seed), rsa_account()};
    const Account recipient = ecdsa_account(kEcdsaKey2);
    DevNode node({"--fund", fund(senders[0], "100"), "--fund", fund(senders[1], "100"), "--fund",
                  fund(senders[2], "100"), "--block-interval", "0.2"});
    Connection conn(node.ipport());

    for (const auto& sender : senders) {
        SCOPED_TRACE(sender.scheme);
        EXPECT_EQ(conn.command("pubkeyget", Json::array({sender.address}), 5), nullptr);

        const Json tx = sender.transfer(recipient.address, 1.5, "hello \xc3\xa9");
        const Json reply = conn.command("mpinsert", Json::array({tx}), 5);
        ASSERT_TRUE(reply.is_array());
        ASSERT_EQ(reply.back(), "Success");
        const std::string fee = QuarvelUtil::fee_for_tx("hello \xc3\xa9");  // 0.01007000

        // Waiting in the mempool, or already in a block: the balance counts it at once.
        EXPECT_EQ(conn.command("balanceget", Json::array({sender.address}), 5)[0],
                  "98.48993000");
        EXPECT_EQ(fee, "0.01007000");
        EXPECT_EQ(conn.command("pubkeyget", Json::array({sender.address}), 5), sender.public_key);

        const Json chain = poll_until(conn, "addlistlim", Json::array({sender.address, 10}),
                                      [](const Json& r) { return r.is_array() && r.size() == 2; });
        ASSERT_EQ(chain.size(), 2u) << chain.dump();
        const Json& mined = chain[0];  // newest first
        ASSERT_EQ(mined.size(), 12u);
        EXPECT_GT(mined[0].get<int>(), 1);
        EXPECT_EQ(mined[1], std::stod(tx[0].get<std::string>()));
        EXPECT_EQ(mined[2], sender.address);
        EXPECT_EQ(mined[3], recipient.address);
        EXPECT_EQ(mined[4], "1.50000000");
        EXPECT_EQ(mined[5], tx[4]);
        EXPECT_EQ(mined[6], sender.public_key);
        EXPECT_EQ(mined[7].get<std::string>().size(), 56u);
        EXPECT_EQ(mined[8], fee);
        EXPECT_EQ(mined[11], "hello \xc3\xa9");
        EXPECT_EQ(chain[1][2], "genesis");
        EXPECT_EQ(conn.command("mpgetfor", Json::array({sender.address}), 2), Json::array());
    }
    const Json received = conn.command("balanceget", Json::array({recipient.address}), 5);
    EXPECT_EQ(received[0], "4.50000000");
    EXPECT_EQ(conn.command("addlistlimfrom", Json::array({recipient.address, 2, 1}), 5).size(), 2u);
    EXPECT_EQ(conn.command("globalbalanceget", Json::array({Json::array({senders[0].address, recipient.address})}),
                           5)[0],
              "102.98993000");
}

TEST(DevNodeTransactions, MempoolListsPendingTransfersInTheChainLayout) {
    const Account sender = ed25519_account(kEd25519Seed);
    const Account recipient = ecdsa_account(kEcdsaKey2);
    DevNode node({"--fund", fund(sender, "10"), "--block-interval", "3600"});
    Connection conn(node.ipport());
    const Json tx = sender.transfer(recipient.address, 0.1);
    ASSERT_EQ(conn.command("mpinsert", Json::array({tx}), 5).back(), "Success");
    for (const auto& address : {sender.address, recipient.address}) {
        const Json pending = conn.command("mpgetfor", Json::array({address}), 2);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0], Json::array({0, std::stod(tx[0].get<std::string>()), sender.address, recipient.address,
                                           "0.10000000", tx[4], sender.public_key, "", "", "", "", ""}));
    }
    EXPECT_EQ(conn.command("balanceget", Json::array({recipient.address}), 5)[0], "0E-8");
}

TEST(DevNodeTransactions, RefusalsLeaveLedgerAndMempoolUntouched) {
    const Account alice = ecdsa_account(kEcdsaKey1);
    const Account bob = ed25519_account(kEd25519Seed);
    const Account carol = ecdsa_account(kEcdsaKey2);
    DevNode node({"--fund", fund(alice, "10"), "--fund", fund(bob, "10"), "--block-interval", "3600"});
    Connection conn(node.ipport());

    const Json accepted = alice.transfer(carol.address, 1);
    ASSERT_EQ(conn.command("mpinsert", Json::array({accepted}), 5).back(), "Success");

    Json tampered = alice.transfer(carol.address, 1);
    tampered[3] = "2.00000000";
    // Signed with alice's key and public key, but claiming carol's address.
    const Transaction as_carol{Account::now(), carol.address, bob.address, 1, "", ""};
    const Json foreign = alice.submitted(as_carol, alice.sign(as_carol));
    const Json seven = Json::array({"1", "2", "3", "4", "5", "6", "7"});
    const Transaction negative{Account::now(), alice.address, carol.address, -1, "", ""};

    const struct {
        const char* name;
        Json tx;
        const char* refusal;
    } cases[] = {
        {"tampered amount", tampered, "Refused: invalid signature"},
        {"wrong address", foreign, "Refused: invalid signature"},
        {"overspend", alice.transfer(carol.address, 8.995), "Refused: balance too low: 8.99000000 available"},
        {"duplicate", accepted, "Refused: this transaction is already known"},
        {"future timestamp", alice.transfer(carol.address, 1, "", Account::now() + 3600),
         "Refused: the timestamp lies in the future"},
        {"seven fields", seven, "Refused: a transaction is a list of eight texts"},
        {"not a list", Json("abc"), "Refused: a transaction is a list of eight texts"},
        {"negative amount", alice.submitted(negative, alice.sign(negative)), "Refused: the amount is negative"},
        {"bad recipient", alice.transfer("nobody", 1), "Refused: invalid recipient address"},
        {"empty alias", alice.transfer(alice.address, 0, "alias="), "Refused: an alias needs a name"},
    };
    for (const auto& c : cases) {
        const Json reply = conn.command("mpinsert", Json::array({c.tx}), 5);
        ASSERT_TRUE(reply.is_array()) << c.name;
        EXPECT_EQ(reply.back().get<std::string>().rfind(c.refusal, 0), 0u) << c.name << ": " << last_text(reply);
    }
    EXPECT_EQ(conn.command("mpgetfor", Json::array({alice.address}), 2).size(), 1u);
    EXPECT_EQ(conn.command("mpgetfor", Json::array({bob.address}), 2).size(), 0u);
    EXPECT_EQ(conn.command("balanceget", Json::array({alice.address}), 5)[0], "8.99000000");
}

TEST(DevNodeTransactions, AliasesAreFirstComeFirstServed) {
    const Account alice = ecdsa_account(kEcdsaKey1);
    const Account bob = ed25519_account(kEd25519Seed);
    DevNode node({"--fund", fund(alice, "10"), "--fund", fund(bob, "10"), "--block-interval", "0.2"});
    Connection conn(node.ipport());

    EXPECT_EQ(conn.command("aliascheck", Json::array({"alice"}), 5), "Alias free");
    ASSERT_EQ(conn.command("mpinsert", Json::array({alice.transfer(alice.address, 0, "alias=alice")}), 5).back(),
              "Success");
    EXPECT_EQ(conn.command("aliascheck", Json::array({"alice"}), 5), "Alias registered");
    EXPECT_EQ(conn.command("mpinsert", Json::array({bob.transfer(bob.address, 0, "alias=alice")}), 5).back(),
              "Refused: the alias 'alice' is already registered");

    const Json both = Json::array({Json::array({alice.address, bob.address})});
    const Json aliases =
        poll_until(conn, "aliasesget", both, [&](const Json& r) { return r.is_array() && r[0] == "alice"; });
    EXPECT_EQ(aliases, Json::array({"alice", bob.address}));
    EXPECT_EQ(conn.command("aliascheck", Json::array({"alice"}), 5), "Alias registered");
    // The alias fee: 0.01 + 11 characters + 1.
    EXPECT_EQ(conn.command("balanceget", Json::array({alice.address}), 5)[0], "8.98989000");
}

// Ten clients spend from one address at once: the check of the balance and the entry in
// the mempool are one step, so exactly as many succeed as the balance covers.
TEST(DevNodeTransactions, ConcurrentSpendsNeverOverdraw) {
    const Account alice = ecdsa_account(kEcdsaKey1);
    const Account carol = ecdsa_account(kEcdsaKey2);
    DevNode node({"--fund", fund(alice, "10"), "--block-interval", "3600"});
    std::atomic<int> successes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back([&, i] {
            Connection conn(node.ipport());
            // Distinct timestamps make distinct signatures.
            const Json tx = alice.transfer(carol.address, 1.5, "", Account::now() - i);
            if (conn.command("mpinsert", Json::array({tx}), 10).back() == "Success") ++successes;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(successes.load(), 6);  // 6 x 1.51 <= 10 < 7 x 1.51
    Connection conn(node.ipport());
    EXPECT_EQ(conn.command("balanceget", Json::array({alice.address}), 5)[0], "0.94000000");
}

}  // namespace
}  // namespace qv::test
