#pragma once
// The common interface of every address scheme: key pairs from a private key or a seed,
// addresses rebuilt from public keys, signing, and verification of the network forms.
//
// A scheme's class-level operations (those that need no key) live on a `Scheme` object,
// one immutable instance per scheme; `Signer::scheme()` and the factory hand it out, so
// the result of `SignerFactory::address_to_signer` can be called directly.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace zentrix {

using qv::Bytes;
using qv::ByteView;

enum class SignerType : int { NONE = 0, RSA = 1, ECDSA = 2, ED25519 = 3, BTC = 1000, CRW = 1001 };

enum class SignerSubType : int {
    NONE = 0,
    MAINNET_REGULAR = 1,
    MAINNET_MULTISIG = 2,
    TESTNET_REGULAR = 3,
    TESTNET_MULTISIG = 4,
};

// Enumeration names ("RSA", "MAINNET_REGULAR", ...) and their inverse.
std::string to_string(SignerType type);
std::string to_string(SignerSubType subtype);
std::optional<SignerType> signer_type_from_name(std::string_view name);
std::optional<SignerSubType> signer_subtype_from_name(std::string_view name);

class Signer;

// Class-level operations of one scheme. Failures are qv::ValueError with the texts
// of each scheme.
class Scheme {
public:
    virtual ~Scheme() = default;

    virtual std::string name() const = 0;  // the class name, e.g. "SignerECDSA"
    virtual SignerType signer_type() const = 0;
    // A new signer of this scheme with every field at its default.
    virtual std::unique_ptr<Signer> create() const = 0;

    // The version-table entry for the subtype, else the MAINNET_REGULAR entry, else 0x00.
    virtual Bytes address_version_for_subtype(SignerSubType subtype) const;

    // Public key as text (hexadecimal, or PEM text for RSA).
    virtual std::string public_key_to_address(const std::string& public_key,
                                              SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const = 0;
    // Public key as raw bytes.
    virtual std::string public_key_to_address(ByteView public_key,
                                              SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const = 0;

    virtual void verify_signature(ByteView signature, ByteView public_key, ByteView buffer,
                                  const std::string& address = "") const = 0;
    virtual void verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                                      const std::string& address = "") const = 0;
    // Base behaviour: prints "Abstract Method verify_qvl_signature_raw" and refuses.
    virtual void verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                          const std::string& address = "") const;

protected:
    // The scheme's version table; empty for schemes without one.
    virtual std::optional<Bytes> version_entry(SignerSubType subtype) const;
};

class Signer {
public:
    Signer(std::string private_key = "", std::string public_key = "", std::string address = "",
           bool compressed = true, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);
    virtual ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // Fields, as the schemes fill them.
    std::string private_key;
    std::string public_key;
    std::string address;
    SignerSubType subtype;
    bool verbose = false;

    bool compressed() const { return compressed_; }
    std::string type() const { return to_string(type_); }
    SignerType signer_type() const { return type_; }

    virtual const Scheme& scheme() const = 0;

    virtual void from_private_key(const std::string& private_key,
                                  SignerSubType subtype = SignerSubType::MAINNET_REGULAR) = 0;
    // Raw-bytes form of the private key (schemes that take hexadecimal text).
    virtual void from_private_key(ByteView private_key, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);
    virtual void from_full_info(const std::string& private_key, const std::string& public_key = "",
                                const std::string& address = "",
                                SignerSubType subtype = SignerSubType::MAINNET_REGULAR, bool verify = true) = 0;
    virtual void from_seed(const std::string& seed = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR) = 0;

    virtual Bytes sign_buffer_raw(ByteView buffer) = 0;
    virtual std::string sign_buffer_for_qvl(ByteView buffer) = 0;

    // {"address", "private_key", "public_key", "compressed", "type", "sub_type"}, in this order.
    nlohmann::ordered_json to_dict() const;
    // to_dict() as one line of JSON, ", " and ": " separators, ASCII with \u escapes.
    virtual std::string to_json() const;

protected:
    // The subtype rule of every loader: MAINNET_REGULAR keeps the signer's own subtype.
    void apply_subtype(SignerSubType requested) {
        if (requested != SignerSubType::MAINNET_REGULAR) subtype = requested;
    }

    SignerType type_ = SignerType::NONE;
    bool compressed_;
};

// The seed rule shared by ECDSA, ED25519 and BTC: a seed brought to exactly 64 characters
// (cut, random when empty, or expanded through SHA-512 and MT19937 when shorter).
std::string seed_to_64(const std::string& seed);

}  // namespace zentrix
