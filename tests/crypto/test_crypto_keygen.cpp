#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/crypto_keygen.h"
#include "client/crypto_tx.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/hash.h"
#include "vectors.h"

using namespace qv;
using nlohmann::ordered_json;
using qv::test::crypto_vectors;

namespace {

std::vector<std::string> keys_of(const ordered_json& map) {
    std::vector<std::string> names;
    for (const auto& item : map.items()) names.push_back(item.key());
    return names;
}

const std::vector<std::string> kCurveMapKeys{"private_key", "public_key", "address", "type"};

}  // namespace

TEST(Pbkdf2Sha1, Rfc6070Vectors) {
    struct Case {
        std::string password;
        std::string salt;
        int count;
        std::size_t length;
        const char* output;
    };
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(pbkdf2_sha1(as_bytes(c.password), as_bytes(c.salt), c.length, c.count)), c.output);
    }
}

TEST(Pbkdf2Sha1, LongPasswordsAndLatin1Bytes) {
    for (const auto& v : crypto_vectors().at("pbkdf2")) {
        const Bytes out = pbkdf2_sha1(hex_decode(v.at("password_hex").get<std::string>()),
                                      hex_decode(v.at("salt_hex").get<std::string>()), v.at("length"), v.at("count"));
        EXPECT_EQ(hex_encode(out), v.at("output_hex"));
    }
}

TEST(Pbkdf2Sha1, RefusesCountBelowOne) {
    EXPECT_THROW(pbkdf2_sha1(as_bytes("pw"), as_bytes("salt"), 16, 0), ValueError);
    EXPECT_THROW(keys_gen_ecdsa("pw", "salt", -1), ValueError);
}

TEST(Latin1Bytes, OneBytePerCharacterUpToU00FF) {
    EXPECT_EQ(latin1_bytes("", "password"), Bytes{});
    EXPECT_EQ(hex_encode(latin1_bytes("a\x7f\u0080\u00e9\u00ff", "password")), "617f80e9ff");
    // U+0100, the euro sign, an emoji, and bytes that are not UTF-8 at all
    for (const char* bad : {"\u0100", "price \u20ac", "\U0001f600", "\xe9"}) {
        EXPECT_THROW(latin1_bytes(bad, "salt"), ValueError) << bad;
    }
    try {
        keys_gen_ed25519("pw", "\u0100");
        FAIL() << "a salt above U+00FF was accepted";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("salt"), std::string::npos) << e.what();
    }
}

TEST(KeyStream, RequestsFollowTheCounter) {
    const auto& ref = crypto_vectors().at("key_stream");
    const Bytes master = pbkdf2_sha1(latin1_bytes(ref.at("password").get<std::string>(), "password"),
                                     latin1_bytes(ref.at("salt").get<std::string>(), "salt"), 16, ref.at("count"));
    ASSERT_EQ(hex_encode(master), ref.at("master_key_hex"));
    KeyStream stream(master);
    for (const auto& request : ref.at("requests")) {
        EXPECT_EQ(hex_encode(stream.next(request.at("length"))), request.at("output_hex"));
    }
}

TEST(CurveKeyGen, PasswordGivesReferenceKeyMap) {
    const auto& ref = crypto_vectors().at("keygen");
    const std::string password = ref.at("password"), salt = ref.at("salt");
    const int count = ref.at("count");
    struct Case {
        const char* scheme;
        ordered_json (*gen)(std::string_view, std::string_view, int);
    };
    for (const Case c : {Case{"ecdsa", keys_gen_ecdsa}, Case{"ed25519", keys_gen_ed25519}}) {
        const ordered_json map = c.gen(password, salt, count);
        EXPECT_EQ(keys_of(map), kCurveMapKeys) << c.scheme;
        for (const auto& name : kCurveMapKeys) EXPECT_EQ(map.at(name), ref.at(c.scheme).at(name)) << c.scheme;

        EXPECT_EQ(c.gen(password, salt, count), map) << c.scheme;
        EXPECT_NE(c.gen(password, salt + "!", count).at("private_key"), map.at("private_key")) << c.scheme;
        EXPECT_NE(c.gen(password, salt, count + 1).at("private_key"), map.at("private_key")) << c.scheme;
    }
}

TEST(CurveKeyGen, EmptyPasswordGivesRandomKeys) {
    for (auto* gen : {keys_gen_ecdsa, keys_gen_ed25519}) {
        const ordered_json first = gen("", "salt", kDefaultKeygenIterations);
        const ordered_json second = gen("", "salt", kDefaultKeygenIterations);
        EXPECT_EQ(keys_of(first), kCurveMapKeys);
        EXPECT_EQ(first.at("private_key").get<std::string>().size(), 64u);
        EXPECT_NE(first.at("private_key"), second.at("private_key"));
        // The salt plays no part without a password; not even its encoding is checked.
        EXPECT_NO_THROW(gen("", "\u0100", 1));
    }
}

// Each 4096-bit generation costs about a second: the password form is made twice to
// show it repeats, and once more from the random source.
TEST(RsaKeyGen, PasswordFormRepeatsAndMapIsComplete) {
    testing::internal::CaptureStdout();
    const ordered_json map = keys_gen("correct horse", "NaCl", 2, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generating master key\nGenerating RSA key\n");

    EXPECT_EQ(keys_of(map), (std::vector<std::string>{"private_key", "public_key", "address"}));
    const std::string public_key = map.at("public_key");
    EXPECT_EQ(public_key.size(), 799u);
    EXPECT_EQ(map.at("address"), hex_encode(sha224(as_bytes(public_key))));
    const std::string private_key = map.at("private_key");
    EXPECT_TRUE(private_key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(private_key.ends_with("\n-----END RSA PRIVATE KEY-----"));
    EXPECT_EQ(RsaKey::from_pem(private_key).public_pem(), public_key);

    EXPECT_EQ(keys_gen("correct horse", "NaCl", 2), map);

    testing::internal::CaptureStdout();
    const ordered_json random = keys_gen("", "NaCl", 2, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generating RSA key\n");
    EXPECT_EQ(random.at("public_key").get<std::string>().size(), 799u);
    EXPECT_NE(random.at("address"), map.at("address"));
}
