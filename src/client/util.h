#pragma once
// Stateless helpers of the wallet: address validity, transaction fees, the coin supply,
// payment URLs and splitting a private key into parts.
//
// Payment URLs come in two forms, both beginning "qvl://":
//   legacy:     qvl://pay/<recipient>/<amount>/<b85 operation>/<b85 openfield>/<checksum>
//               checksum = Base85 of MD5 of everything before it (20 characters)
//   version 2:  qvl://<recipient>/<amount>/<b64url operation>/<b64url openfield>/<checksum>
//               checksum = URL-safe Base64 of the 4-byte BLAKE2b digest (8 characters)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace qv {

// Checksum of a payment URL's text: Base85 of MD5 (legacy) or URL-safe Base64 of the
// 4-byte BLAKE2b digest.
std::string checksum(std::string_view text, bool legacy = true);

// A private key split into parts whose XOR is the key.
struct KeyParts {
    std::size_t count = 0;
    std::vector<Bytes> parts;  // each as long as the key
    std::string hash;          // hex of the 4-byte BLAKE2b digest of the key bytes
};

// A key rebuilt from its parts.
struct RebuiltKey {
    std::string key;   // UTF-8 text when the bytes are valid UTF-8, else lower-case hex
    std::string hash;  // hex of the 4-byte BLAKE2b digest of the key bytes
};

class QuarvelUtil {
public:
    QuarvelUtil() = delete;

    static bool valid_address(const std::string& address);

    // Exact fee with 8 decimals, e.g. "0.01000000". The block height does not enter the
    // current rule; callers pass it so that a height-dependent rule keeps this signature.
    // Throws ValueError when the data is not valid UTF-8 (its characters are counted).
    static std::string fee_for_tx(std::string_view openfield = "", std::string_view operation = "",
                                  std::int64_t block = 0);

    static double height_to_supply(double height);

    // Throws ValueError when operation or openfield is not valid UTF-8, or when recipient
    // or amount holds a "/", which would make the URL unreadable.
    static std::string create_qvl_url(std::string_view recipient, std::string_view amount,
                                      std::string_view operation, std::string_view openfield, bool legacy = true);
    // {"recipient", "amount", "operation", "openfield"}, or {"Error": "Checksum failed"}
    // for any URL that does not check out.
    static nlohmann::ordered_json read_url(std::string_view url, bool legacy = true);
    // read_url in the form the URL is in: "pay" as its third piece means legacy.
    static nlohmann::ordered_json protocol_controller(std::string_view url);

    // The key is read as hexadecimal when it is (pairs of digits, white space between
    // pairs allowed), else as its bytes. Throws ValueError for an empty key or no parts.
    static KeyParts sublimate(std::string_view key, std::size_t parts);
    // Throws ValueError for no parts or a part shorter than the first.
    static RebuiltKey condensate(const std::vector<Bytes>& parts);
};

}  // namespace qv
