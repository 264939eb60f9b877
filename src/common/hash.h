#pragma once
// Message digests used across the wallet. The cryptography library is reached only
// through here, so that replacing it touches one place.
#include "common/bytes.h"

namespace qv {

Bytes md5(ByteView data);
Bytes sha1(ByteView data);
Bytes sha224(ByteView data);
Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
Bytes ripemd160(ByteView data);
// BLAKE2b (RFC 7693) with a 4-byte digest length in the parameter block, no key.
Bytes blake2b_32bit(ByteView data);

}  // namespace qv
