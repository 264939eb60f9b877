#pragma once
// Addresses that outside networks give secp256k1 keys: Bitcoin pay-to-public-key-hash
// (SignerBTC) and CRW (signer_crw.h). Keys and Base58Check addresses work as for ECDSA;
// these networks have no signature form here, so signing and verification always refuse.
#include "zentrix/signer_ecdsa.h"

namespace zentrix {

// Common class-level behaviour of the BTC and CRW schemes.
class ForeignNetworkScheme : public Scheme {
public:
    std::string public_key_to_address(const std::string& public_key,
                                      SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const override;
    std::string public_key_to_address(ByteView public_key,
                                      SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const override;

    void verify_signature(ByteView signature, ByteView public_key, ByteView buffer,
                          const std::string& address = "") const override;
    // The public key field is the Base64 of the key's hexadecimal text. The address is
    // checked; the signature cannot be, so the verification always ends in a refusal.
    void verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                              const std::string& address = "") const override;
};

class BTCScheme final : public ForeignNetworkScheme {
public:
    std::string name() const override { return "SignerBTC"; }
    SignerType signer_type() const override { return SignerType::BTC; }
    std::unique_ptr<Signer> create() const override;

protected:
    std::optional<Bytes> version_entry(SignerSubType subtype) const override;
};

// Refusal of signing for the schemes without a signature form.
[[noreturn]] void refuse_signing(const Scheme& scheme);

class SignerBTC : public Secp256k1Signer {
public:
    // Reports the type ECDSA, as the key type is the same; BTC only selects the class.
    explicit SignerBTC(std::string private_key = "", std::string public_key = "", std::string address = "",
                       bool compressed = true, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);

    static const BTCScheme& scheme_instance();
    const Scheme& scheme() const override { return scheme_instance(); }

    using Signer::from_private_key;
    void from_private_key(const std::string& private_key,
                          SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;
    void from_full_info(const std::string& private_key, const std::string& public_key = "",
                        const std::string& address = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR,
                        bool verify = true) override;
    void from_seed(const std::string& seed = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;

    Bytes sign_buffer_raw(ByteView buffer) override;
    std::string sign_buffer_for_qvl(ByteView buffer) override;
};

}  // namespace zentrix
