/*
 * Exercises the password container: encrypt/decrypt round trips, the exact error texts for bad
 * input, and the process-wide key cache that lets one slow derivation per password serve many
 * containers. A fixture forces the fast KDF limits and clears the cache before and after each
 * test. The derivation counter shows when a derivation really runs. The tests read the blob
 * through fixed offsets: a 53-byte header, then the ciphertext, then a 16-byte tag.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/container.h"
#include "common/errors.h"

using namespace qv;
namespace ct = qv::container::testing;

namespace {

constexpr ct::KdfLimits kFast{1, 8};   // libsodium's minimum: fast under sanitizers
// Differs from kFast in both fields, so a key derived under one set of limits cannot pass for the
// other.
constexpr ct::KdfLimits kOther{2, 16};

constexpr std::size_t kHeaderSize = 53;  // see the layout in container.h
// The tests that alter bytes show the layout: the magic in bytes 0 to 2, the version in byte 3 and
// the level in byte 4. The 8 bytes of opslimit and memlimit start here.
constexpr std::size_t kOpsOffset = 5;

std::uint64_t derivations() { return ct::key_derivations(); }

// Every test starts from an empty cache with the fast limits and leaves the same way.
class Container : public ::testing::Test {
protected:
    void SetUp() override {
        ct::override_limits(kFast);
        container::clear_key_cache();
    }
    void TearDown() override {
        ct::override_limits(std::nullopt);
        container::clear_key_cache();
    }
};

// Fails the test if decrypt returns normally, and otherwise compares the ValueError text exactly.
void expect_value_error(const Bytes& blob, const std::string& password, const std::string& message) {
    try {
        container::decrypt(password, blob);
        ADD_FAILURE() << "decrypt accepted a bad container, expected: " << message;
    } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace

TEST_F(Container, RoundTripsAnyPasswordAndData) {
    struct Case {
        std::string password;
        Bytes data;
        int level;
    };
    const Case cases[] = {
        {"correct horse", to_bytes(R"({"address": "QVL1", "label": "caf\u00e9"})"), 1},
        {"", to_bytes("empty password is allowed"), 2},
        {"p\xc3\xa4ss w\xc3\xb6rd", Bytes{}, 1},
        {std::string("nul\0inside", 10), Bytes{0x00, 0xff, 0x80, 0x00}, 2},
        {std::string(300, 'x'), Bytes(100000, 0x5a), 1},
    };
    for (const auto& c : cases) {
        const Bytes blob = container::encrypt(c.password, c.data, c.level);
        // The size is header plus data plus the 16-byte tag. For example, 100000 data bytes give
        // 53 + 100000 + 16 = 100069.
        EXPECT_EQ(blob.size(), kHeaderSize + c.data.size() + 16);
        EXPECT_EQ(container::decrypt(c.password, blob), c.data) << c.password.size();
        // With the cache cleared, the next decrypt has to derive the key again from the salt and
        // limits stored in the blob.
        container::clear_key_cache();
        EXPECT_EQ(container::decrypt(c.password, blob), c.data) << "cold cache";
    }
}

TEST_F(Container, SameDataTwiceGivesDifferentContainers) {
    const Bytes data = to_bytes("record");
    // The two blobs must differ even though the second encrypt reuses the cached key and its salt.
    EXPECT_NE(container::encrypt("pw", data, 1), container::encrypt("pw", data, 1));
}

TEST_F(Container, WrongPasswordFailsWithWarmAndColdCache) {
    const Bytes blob = container::encrypt("secret", to_bytes("data"), 1);
    // "secret" is cached now; near misses must not reuse its key
    for (const char* wrong : {"Secret", "secret ", "secre", "", "wrong"}) {
        // Near misses (case, a trailing space, a prefix, empty) each get the same message as
        // damaged data.
        expect_value_error(blob, wrong, "Wrong password or damaged container");
    }
    container::clear_key_cache();
    expect_value_error(blob, "wrong", "Wrong password or damaged container");
    EXPECT_EQ(container::decrypt("secret", blob), to_bytes("data"));
}

TEST_F(Container, TruncatedAlteredAndForeignBlobsFail) {
    const Bytes blob = container::encrypt("pw", to_bytes("some address record"), 1);

    // 0 to 4 bytes cannot hold the magic, version and level, and a bare header or a header plus 15
    // bytes cannot hold the 16-byte tag.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{4}, kHeaderSize, kHeaderSize + 15}) {
        expect_value_error(Bytes(blob.begin(), blob.begin() + size), "pw", "Container is truncated");
    }
    // Every single bit flip anywhere (header, ciphertext, tag) is refused.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes altered = blob;
        altered[i] ^= 0x01;
        // Only the exception type is checked, because a flip in the magic, version or limit bytes
        // raises a different message than a flip in the ciphertext.
        EXPECT_THROW(container::decrypt("pw", altered), ValueError) << "byte " << i;
    }
    Bytes longer = blob;
    longer.push_back(0);
    // One extra trailing byte is reported as failed authentication, not as truncation.
    expect_value_error(longer, "pw", "Wrong password or damaged container");

    expect_value_error(to_bytes("not a container at all, just some text"), "pw", "Not a password container");
    Bytes future = {'Q', 'V', 'C', 2, 0};  // a later format may have another layout
    expect_value_error(future, "pw", "Unknown container version 2");
    Bytes level_changed = blob;
    level_changed[4] = 2;
    // 2 is a valid level, so the result is the generic failure rather than an unknown-level error.
    expect_value_error(level_changed, "pw", "Wrong password or damaged container");
}

TEST_F(Container, AbsurdLimitsAreRefusedBeforeAnyDerivation) {
    const Bytes blob = container::encrypt("pw", to_bytes("x"), 1);
    container::clear_key_cache();
    const std::uint64_t before = derivations();
    for (std::uint8_t b : {0xff, 0x00}) {
        Bytes altered = blob;
        // Both the all-ones and the all-zero limit bytes fall outside the accepted range.
        for (std::size_t i = 0; i < 8; ++i) altered[kOpsOffset + i] = b;  // opslimit and memlimit
        expect_value_error(altered, "pw", "Container key limits out of range");
    }
    // The derivation count is unchanged, so the range check runs before any key is derived.
    EXPECT_EQ(derivations(), before);
}

TEST_F(Container, OneDerivationServesAWholeWallet) {
    const std::uint64_t start = derivations();
    std::vector<Bytes> records;
    for (int i = 0; i < 5; ++i) records.push_back(container::encrypt("master", to_bytes(std::to_string(i)), 1));
    records.push_back(container::encrypt("master", to_bytes("spend"), 2));
    // Six encrypts at two levels cost one derivation, because later encrypts with the same
    // password reuse the cached key and its salt.
    EXPECT_EQ(derivations(), start + 1) << "encrypt must reuse the salt of the cached key";

    // a new run: the cache is cold, one derivation unlocks every record
    container::clear_key_cache();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(container::decrypt("master", records[i]), to_bytes(std::to_string(i)));
    EXPECT_EQ(container::decrypt("master", records[5]), to_bytes("spend"));
    // The five level-1 records and the level-2 record share a salt, so a single derivation opens
    // all six.
    EXPECT_EQ(derivations(), start + 2);

    // wrong guesses are never cached: each costs a derivation
    EXPECT_THROW(container::decrypt("guess", records[0]), ValueError);
    EXPECT_THROW(container::decrypt("guess", records[0]), ValueError);
    // Two failed guesses add two derivations.
    EXPECT_EQ(derivations(), start + 4);

    // another password has its own key and salt
    const Bytes other = container::encrypt("other", to_bytes("y"), 1);
    EXPECT_EQ(derivations(), start + 5);
    EXPECT_EQ(container::decrypt("other", other), to_bytes("y"));
    // The key for "master" is still cached next to the one for "other", so the cache holds keys
    // for more than one password at once.
    EXPECT_EQ(container::decrypt("master", records[1]), to_bytes("1"));
    EXPECT_EQ(derivations(), start + 5);
}

TEST_F(Container, LimitsAreReadFromTheContainer) {
    const Bytes old_blob = container::encrypt("pw", to_bytes("old"), 1);
    ct::override_limits(kOther);  // as if a later release raised the limits
    const std::uint64_t before = derivations();
    const Bytes new_blob = container::encrypt("pw", to_bytes("new"), 1);
    // The cache is keyed by limits as well as password, so changing the limits forces a new
    // derivation.
    EXPECT_EQ(derivations(), before + 1) << "a key for other limits must not be reused";
    container::clear_key_cache();
    // Each blob's stored limits drive its own derivation, so the record made before the change
    // still opens.
    EXPECT_EQ(container::decrypt("pw", old_blob), to_bytes("old"));
    EXPECT_EQ(container::decrypt("pw", new_blob), to_bytes("new"));
}

TEST_F(Container, ConcurrentUseAndClearing) {
    const Bytes blob = container::encrypt("pw", to_bytes("shared"), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // Three threads each run 200 decrypts and 200 fresh round trips while another thread clears
    // the cache without pause. Any result that differs from the expected data is counted in wrong.
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (container::decrypt("pw", blob) != to_bytes("shared")) ++wrong;
                if (container::decrypt("pw", container::encrypt("pw", to_bytes("w"), 1)) != to_bytes("w")) ++wrong;
            }
        });
    }
    std::thread clearer([&] {
        while (!stop) container::clear_key_cache();
    });
    for (auto& t : readers) t.join();
    // stop is set only after every reader has joined, so the clearing overlaps all of their work.
    stop = true;
    clearer.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Container, ProductionLevels) {
    ct::override_limits(std::nullopt);
    for (int level : {1, 2}) {
        const ct::KdfLimits limits = ct::limits_for_level(level);
        // At both levels the production limits reach at least libsodium's moderate preset.
        // memlimit is held in KiB, hence the multiplication by 1024.
        EXPECT_GE(limits.opslimit, crypto_pwhash_OPSLIMIT_MODERATE);
        EXPECT_GE(std::size_t{limits.memlimit_kib} * 1024, crypto_pwhash_MEMLIMIT_MODERATE);
    }
    // Any level other than 1 or 2 throws, with the level number in the message.
    for (int level : {0, 3, -1}) {
        try {
            container::encrypt("pw", to_bytes("x"), level);
            ADD_FAILURE() << "level " << level << " accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), "Unknown container level " + std::to_string(level));
        }
    }
    // one real derivation: both levels share it
    const std::uint64_t before = derivations();
    const Bytes record = container::encrypt("master", to_bytes("address"), 1);
    const Bytes spend = container::encrypt("master", to_bytes("spend"), 2);
    EXPECT_EQ(container::decrypt("master", record), to_bytes("address"));
    EXPECT_EQ(container::decrypt("master", spend), to_bytes("spend"));
    // Records at levels 1 and 2 under the same password share one derivation with the production
    // limits as well.
    EXPECT_EQ(derivations(), before + 1);
}
