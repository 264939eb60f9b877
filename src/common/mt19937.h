#pragma once
// The 32-bit Mersenne Twister with the reference seeding procedures of its authors
// (init_genrand and init_by_array). std::mt19937 seeded through std::seed_seq gives
// a different sequence, so the wallet keeps its own for reproducible expansions.
#include <array>
#include <cstdint>
#include <span>

namespace qv {

class MT19937 {
public:
    static constexpr int N = 624;

    explicit MT19937(std::uint32_t seed = 5489u) { init_genrand(seed); }
    explicit MT19937(std::span<const std::uint32_t> key) { init_by_array(key); }

    void init_genrand(std::uint32_t seed);
    void init_by_array(std::span<const std::uint32_t> key);
    std::uint32_t next_u32();

private:
    std::array<std::uint32_t, N> mt_{};
    int mti_ = N + 1;
};

}  // namespace qv
