#pragma once
#include <cstddef>
#include <string>

#include "common/bytes.h"

namespace qv {

// Bytes from the operating system's cryptographically secure random source.
Bytes random_bytes(std::size_t count);
// random_bytes(count) written as 2*count lower-case hexadecimal characters.
std::string random_hex(std::size_t count);

}  // namespace qv
