#pragma once
// Secret material in temporary buffers is overwritten before the memory is released.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <sodium.h>

namespace zentrix {

template <typename Buffer>
class ScopedWipe {
public:
    explicit ScopedWipe(Buffer& buffer) : buffer_(buffer) {}
    ~ScopedWipe() { sodium_memzero(buffer_.data(), buffer_.size()); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    Buffer& buffer_;
};

}  // namespace zentrix
