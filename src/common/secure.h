#pragma once
// Memory for secrets (keys, password digests) that is wiped before it is released.
// Header-only on top of libsodium: a target that includes it links libsodium.
#include <array>
#include <cstddef>
#include <cstdint>

#include <sodium.h>

#include "common/errors.h"

namespace qv {

// libsodium must be initialised once before its allocator, random source or key
// derivation is used; later calls are cheap and thread-safe.
inline void ensure_sodium() {
    if (sodium_init() < 0) throw RuntimeError("Cannot initialise libsodium");
}

// A long-lived secret of fixed size in libsodium's guarded heap: guard pages around it,
// locked in RAM where the system allows it (kept out of swap), zeroed when freed. Each
// buffer costs a few pages and system calls, so short-lived secrets use SecretArray.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size) : size_(size) {
        ensure_sodium();
        data_ = static_cast<std::uint8_t*>(sodium_malloc(size));
        if (data_ == nullptr) throw RuntimeError("Out of memory for secret data");
    }
    ~SecretBuffer() { sodium_free(data_); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// A short-lived secret of N bytes held in place (on the stack or inside an object) and
// zeroed on destruction.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    ~SecretArray() { sodium_memzero(bytes_.data(), N); }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    std::array<std::uint8_t, N> bytes_{};
};

// Zeroes a buffer that held secret text (a key in hexadecimal, a PEM text) when the
// scope ends, however it ends.
template <typename Buffer>
class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    ~WipeOnExit() { sodium_memzero(buffer_.data(), buffer_.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& buffer_;
};

}  // namespace qv
