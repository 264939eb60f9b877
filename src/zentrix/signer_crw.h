#pragma once
// CRW network addresses: 36 Base58 characters beginning "CRW", made from the uncompressed
// public key. The seed of a CRW signer is its private key in hexadecimal.
#include "zentrix/signer_btc.h"

namespace zentrix {

class CRWScheme final : public ForeignNetworkScheme {
public:
    std::string name() const override { return "SignerCRW"; }
    SignerType signer_type() const override { return SignerType::CRW; }
    std::unique_ptr<Signer> create() const override;

protected:
    std::optional<Bytes> version_entry(SignerSubType subtype) const override;
};

class SignerCRW : public Secp256k1Signer {
public:
    // Reports the type ECDSA, as the key type is the same; CRW only selects the class.
    explicit SignerCRW(std::string private_key = "", std::string public_key = "", std::string address = "",
                       bool compressed = false, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);

    static const CRWScheme& scheme_instance();
    const Scheme& scheme() const override { return scheme_instance(); }

    // The private key text is the seed.
    using Signer::from_private_key;
    void from_private_key(const std::string& private_key,
                          SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;
    void from_full_info(const std::string& private_key, const std::string& public_key = "",
                        const std::string& address = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR,
                        bool verify = true) override;
    // The seed is the private key in hexadecimal (1 to 64 characters, an odd count gets a
    // leading 0, short values are padded with zero bytes on the left).
    void from_seed(const std::string& seed = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;

    Bytes sign_buffer_raw(ByteView buffer) override;
    std::string sign_buffer_for_qvl(ByteView buffer) override;
};

}  // namespace zentrix
