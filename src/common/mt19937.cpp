/*
 * Implements the 32-bit Mersenne Twister over a state of N words. Either seeding function fills
 * the state and leaves mti_ at N. The next call to next_u32 therefore regenerates the whole block,
 * then hands out words one at a time through a tempering step.
 */
#include "common/mt19937.h"

#include <algorithm>

namespace qv {
namespace {
constexpr int M = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7fffffffu;
}  // namespace

void MT19937::init_genrand(std::uint32_t seed) {
    mt_[0] = seed;
    // Each word is derived from the one before it plus its index, so equal seeds give equal
    // states.
    for (mti_ = 1; mti_ < N; ++mti_)
        mt_[mti_] = 1812433253u * (mt_[mti_ - 1] ^ (mt_[mti_ - 1] >> 30)) + static_cast<std::uint32_t>(mti_);
}

void MT19937::init_by_array(std::span<const std::uint32_t> key) {
    init_genrand(19650218u);
    const int key_length = static_cast<int>(key.size());
    int i = 1;
    int j = 0;
    // Runs max(N, key length) steps, so every state word and every key word is mixed in at least
    // once; an empty key adds zero.
    for (int k = std::max(N, key_length); k > 0; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + (key_length ? key[j] : 0u) +
                 static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            // When the index wraps, the last word is copied into slot 0, so the chain in which
            // each word depends on its predecessor continues.
            mt_[0] = mt_[N - 1];
            i = 1;
        }
        if (j >= key_length) j = 0;
    }
    for (int k = N - 1; k > 0; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
        ++i;
        if (i >= N) {
            mt_[0] = mt_[N - 1];
            i = 1;
        }
    }
    mt_[0] = 0x80000000u;  // the most significant bit is 1, so the state is never all zero
}

std::uint32_t MT19937::next_u32() {
    if (mti_ >= N) {
        // mti_ at N + 1 means never seeded. Both constructors seed, so this only covers that
        // default value.
        if (mti_ == N + 1) init_genrand(5489u);
        int kk = 0;
        // The twist runs in three parts because the partner word kk + M wraps past the end of the
        // array.
        for (; kk < N - M; ++kk) {
            const std::uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
            mt_[kk] = mt_[kk + M] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
        }
        for (; kk < N - 1; ++kk) {
            const std::uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
            mt_[kk] = mt_[kk + (M - N)] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
        }
        const std::uint32_t y = (mt_[N - 1] & kUpperMask) | (mt_[0] & kLowerMask);
        mt_[N - 1] = mt_[M - 1] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
        mti_ = 0;
    }
    std::uint32_t y = mt_[mti_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
}

}  // namespace qv
