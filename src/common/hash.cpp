#include "common/hash.h"

#include <memory>
#include <string>

#include <botan/hash.h>

namespace qv {
namespace {

Bytes digest(const char* algorithm, ByteView data) {
    auto h = Botan::HashFunction::create_or_throw(algorithm);
    h->update(data.data(), data.size());
    auto out = h->final();
    return Bytes(out.begin(), out.end());
}

}  // namespace

Bytes md5(ByteView data) { return digest("MD5", data); }
Bytes sha1(ByteView data) { return digest("SHA-160", data); }
Bytes sha224(ByteView data) { return digest("SHA-224", data); }
Bytes sha256(ByteView data) { return digest("SHA-256", data); }
Bytes sha512(ByteView data) { return digest("SHA-512", data); }
Bytes ripemd160(ByteView data) { return digest("RIPEMD-160", data); }
// Botan names the output length in bits: BLAKE2b(32) is a 4-byte digest with that
// length in its parameter block, not a cut-down 64-byte one.
Bytes blake2b_32bit(ByteView data) { return digest("BLAKE2b(32)", data); }

}  // namespace qv
