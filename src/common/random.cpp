#include "common/random.h"

#include <botan/system_rng.h>

#include "common/encoding.h"

namespace qv {

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    Botan::system_rng().randomize(out.data(), out.size());
    return out;
}

std::string random_hex(std::size_t count) { return hex_encode(random_bytes(count)); }

}  // namespace qv
