#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "modules/helpers_cache.h"

namespace qv {
namespace {

using std::chrono::seconds;

class TtlCacheTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{};
    int computed = 0;

    SteadyClock clock() {
        return [this] { return now; };
    }
    // A compute function that counts its calls and answers `value`.
    auto answer(std::string value) {
        return [this, value] {
            ++computed;
            return value;
        };
    }
};

TEST_F(TtlCacheTest, KeepsAnAnswerForItsTimeToLive) {
    TtlCache<std::string, std::string> cache(5, seconds(600), clock());
    EXPECT_EQ(cache.get("k", answer("first")), "first");
    now += seconds(599);
    EXPECT_EQ(cache.get("k", answer("second")), "first");
    EXPECT_EQ(computed, 1);
    now += seconds(1);
    EXPECT_EQ(cache.get("k", answer("second")), "second");
    EXPECT_EQ(computed, 2);
}

TEST_F(TtlCacheTest, DropsTheLeastRecentlyUsedWhenFull) {
    TtlCache<std::string, std::string> cache(2, seconds(600), clock());
    cache.get("a", answer("A"));
    cache.get("b", answer("B"));
    cache.get("a", answer("A2"));  // a is now the most recently used
    cache.get("c", answer("C"));   // b goes
    EXPECT_EQ(computed, 3);
    EXPECT_EQ(cache.get("a", answer("A3")), "A");
    EXPECT_EQ(cache.get("c", answer("C2")), "C");
    EXPECT_EQ(cache.get("b", answer("B2")), "B2");
    EXPECT_EQ(computed, 4);
}

TEST_F(TtlCacheTest, FailuresAreNotCached) {
    TtlCache<int, std::string> cache(1, seconds(600), clock());
    EXPECT_THROW(cache.get(0, []() -> std::string { throw std::runtime_error("down"); }), std::runtime_error);
    EXPECT_EQ(cache.get(0, answer("up")), "up");
    EXPECT_EQ(cache.get(0, answer("again")), "up");
    EXPECT_EQ(computed, 1);
}

}  // namespace
}  // namespace qv
