#include <gtest/gtest.h>

#include <set>

#include "common/errors.h"
#include "helpers.h"
#include "zentrix/signerfactory.h"

using namespace zentrix;
using zentrix_test::expect_error;
using zentrix_test::vectors;

TEST(SeedRule, ShortSeedsExpandLikeTheReferenceGenerator) {
    // Expected values: Python's random module (MT19937, init_by_array) over seed || SHA-512(seed).
    for (const auto& [seed, expected] : vectors()["seeds"].items()) {
        SCOPED_TRACE(seed);
        EXPECT_EQ(seed_to_64(seed), expected.get<std::string>());
    }
}

TEST(SeedRule, LongSeedsAreCutAndEmptySeedsAreRandom) {
    const std::string s64 = std::string(63, 'a') + "b";
    EXPECT_EQ(seed_to_64(s64), s64);
    EXPECT_EQ(seed_to_64(s64 + "c"), s64);
    EXPECT_EQ(seed_to_64(s64 + s64), s64);
    // Characters, not bytes: 64 two-byte characters are kept whole, a 65th is cut.
    std::string accents;
    for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(seed_to_64(accents + "x"), accents);

    const std::string r1 = seed_to_64("");
    const std::string r2 = seed_to_64("");
    EXPECT_EQ(r1.size(), 64u);
    EXPECT_TRUE(qv::is_hex(r1));
    EXPECT_NE(r1, r2);
}

TEST(SignerTypes, NamesRoundTrip) {
    for (auto t : {SignerType::NONE, SignerType::RSA, SignerType::ECDSA, SignerType::ED25519, SignerType::BTC,
                   SignerType::CRW})
        EXPECT_EQ(signer_type_from_name(to_string(t)), t);
    for (auto s : {SignerSubType::NONE, SignerSubType::MAINNET_REGULAR, SignerSubType::MAINNET_MULTISIG,
                   SignerSubType::TESTNET_REGULAR, SignerSubType::TESTNET_MULTISIG})
        EXPECT_EQ(signer_subtype_from_name(to_string(s)), s);
    EXPECT_EQ(to_string(SignerType::ED25519), "ED25519");
    EXPECT_EQ(static_cast<int>(SignerType::CRW), 1001);
    EXPECT_FALSE(signer_type_from_name("ecdsa"));
    EXPECT_FALSE(signer_subtype_from_name("MAINNET"));
}

TEST(SignerFactory, SchemesByType) {
    const std::pair<SignerType, const char*> cases[] = {
        {SignerType::RSA, "SignerRSA"}, {SignerType::ECDSA, "SignerECDSA"}, {SignerType::ED25519, "SignerED25519"},
        {SignerType::BTC, "SignerBTC"}, {SignerType::CRW, "SignerCRW"},
    };
    for (const auto& [type, name] : cases) {
        const Scheme* scheme = signer_for_type(type);
        ASSERT_NE(scheme, nullptr);
        EXPECT_EQ(scheme->name(), name);
        EXPECT_EQ(scheme->create()->scheme().name(), name);
    }
    EXPECT_EQ(signer_for_type(SignerType::NONE), nullptr);
    EXPECT_EQ(signer_for_type(static_cast<SignerType>(7)), nullptr);
}

TEST(SignerFactory, AddressShapes) {
    const auto& secp = vectors()["secp256k1"][0];
    const auto& ed = vectors()["ed25519"];
    const std::string b58_33 = "23456789ABCDEFGHJKLMNPQRSTUVWXYZa";
    const std::string b58_53 = b58_33 + "bcdefghijkmnopqrstuv";
    struct Case {
        std::string address;
        bool valid;
        bool rsa;
        const char* scheme;  // nullptr: refused
    };
    const Case cases[] = {
        {std::string(56, 'a'), true, true, "SignerRSA"},
        {"0123456789abcdef0123456789abcdef0123456789abcdef01234567", true, true, "SignerRSA"},
        {std::string(56, 'A'), false, false, nullptr},
        {std::string(55, 'a'), false, false, nullptr},
        {secp["ecdsa_addresses"][0], true, false, "SignerECDSA"},
        {ed["addresses"][0], true, false, "SignerED25519"},
        {"QVL1" + b58_33.substr(0, 28), true, false, "SignerECDSA"},  // 32, shortest
        {"QVL1" + b58_33.substr(0, 27), false, false, nullptr},       // 31
        {"QVL1" + b58_53.substr(0, 45), true, false, "SignerECDSA"},  // 49
        {"QVL1" + b58_53.substr(0, 46), false, false, "SignerECDSA"}, // 50: neither length
        {"QVL1" + b58_53.substr(0, 47), true, false, "SignerED25519"},  // 51
        {"QVL1" + b58_53.substr(0, 52), true, false, "SignerED25519"},  // 56, longest
        {"QVL1" + b58_53, false, false, nullptr},                         // 57
        {"QVL1" + b58_33.substr(0, 32) + "0", false, false, nullptr},
        {"QVL1" + b58_33.substr(0, 32) + "O", false, false, nullptr},
        {"QVL1" + b58_33.substr(0, 32) + "I", false, false, nullptr},
        {"QVL1" + b58_33.substr(0, 32) + "l", false, false, nullptr},
        {secp["ecdsa_addresses"][1], false, false, nullptr},  // QVLm
        {secp["ecdsa_addresses"][2], false, false, nullptr},  // tQVL
        {ed["addresses"][3], false, false, nullptr},          // mQVL
        {secp["btc_mainnet"], false, false, nullptr},
        {secp["crw"], false, false, nullptr},
        {"", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(SignerFactory::address_is_valid(c.address), c.valid);
        EXPECT_EQ(SignerFactory::address_is_rsa(c.address), c.rsa);
        if (c.scheme)
            EXPECT_EQ(SignerFactory::address_to_signer(c.address).name(), c.scheme);
        else
            expect_error([&] { SignerFactory::address_to_signer(c.address); }, "Unsupported Address type");
    }
}

TEST(SignerFactory, RefusesTypesWithoutSchemeAndRsaSeeds) {
    expect_error([] { SignerFactory::from_seed("abc", SignerType::NONE); }, "Unsupported Key type");
    expect_error([] { SignerFactory::from_private_key("abc", SignerType::NONE); }, "Unsupported Key type");
    expect_error([] { SignerFactory::from_seed(); }, "SignerRsa.from_seed not impl.");
    expect_error([] { SignerFactory::from_seed("some seed"); }, "SignerRsa.from_seed not impl.");
    EXPECT_EQ(SignerFactory::from_full_info("k", "p", "a", SignerType::ECDSA), nullptr);
    expect_error(
        [] { SignerFactory::verify_qvl_signature("c2ln", "a2V5", qv::ByteView{}, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"); },
        "Unsupported Address type");
}

TEST(SignerFactory, EmptySeedMakesNewKeys) {
    std::set<std::string> keys;
    for (auto type : {SignerType::ECDSA, SignerType::ED25519, SignerType::BTC, SignerType::CRW}) {
        for (int i = 0; i < 2; ++i) {
            auto signer = SignerFactory::from_seed("", type);
            EXPECT_EQ(signer->private_key.size(), 64u);
            EXPECT_FALSE(signer->address.empty());
            keys.insert(signer->private_key);
        }
    }
    EXPECT_EQ(keys.size(), 8u);
}

TEST(SignerFactory, SeedsAndSubtypesReachTheScheme) {
    const auto& secp = vectors()["secp256k1"][1];
    const std::string key = secp["private_key"];
    auto testnet = SignerFactory::from_private_key(key, SignerType::ECDSA, SignerSubType::TESTNET_REGULAR);
    EXPECT_EQ(testnet->address, secp["ecdsa_addresses"][2]);
    EXPECT_EQ(testnet->subtype, SignerSubType::TESTNET_REGULAR);
    auto seeded = SignerFactory::from_seed("1", SignerType::ECDSA);
    EXPECT_EQ(seeded->private_key, vectors()["seeds"]["1"]);
}

TEST(Signer, JsonOfAnEmptyAndALoadedSigner) {
    auto empty = signer_for_type(SignerType::ECDSA)->create();
    EXPECT_EQ(empty->to_json(),
              R"({"address": "", "private_key": "", "public_key": "", "compressed": true, "type": "ECDSA", )"
              R"("sub_type": "MAINNET_REGULAR"})");

    const auto& ed = vectors()["ed25519"];
    auto signer = SignerFactory::from_private_key("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                                                  SignerType::ED25519, SignerSubType::TESTNET_MULTISIG);
    EXPECT_EQ(signer->to_json(),
              "{\"address\": \"" + ed["addresses"][3].get<std::string>() +
                  "\", \"private_key\": \"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\", "
                  "\"public_key\": \"" + ed["public_key"].get<std::string>() +
                  "\", \"compressed\": false, \"type\": \"ED25519\", \"sub_type\": \"TESTNET_MULTISIG\"}");
}
