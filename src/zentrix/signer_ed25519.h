#pragma once
// Ed25519 addresses (RFC 8032, pure Ed25519): 54 Base58 characters, "QVL1..." on the
// main network, with a single SHA-256 checksum.
#include <array>
#include <cstdint>

#include "zentrix/signer.h"

namespace zentrix {

class ED25519Scheme final : public Scheme {
public:
    std::string name() const override { return "SignerED25519"; }
    SignerType signer_type() const override { return SignerType::ED25519; }
    std::unique_ptr<Signer> create() const override;

    std::string public_key_to_address(const std::string& public_key,
                                      SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const override;
    std::string public_key_to_address(ByteView public_key,
                                      SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const override;

    void verify_signature(ByteView signature, ByteView public_key, ByteView buffer,
                          const std::string& address = "") const override;
    void verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                              const std::string& address = "") const override;
    void verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                  const std::string& address = "") const override;

protected:
    std::optional<Bytes> version_entry(SignerSubType subtype) const override;
};

class SignerED25519 : public Signer {
public:
    explicit SignerED25519(std::string private_key = "", std::string public_key = "", std::string address = "",
                           bool compressed = false, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);
    ~SignerED25519() override;

    static const ED25519Scheme& scheme_instance();
    const Scheme& scheme() const override { return scheme_instance(); }

    bool has_key() const { return has_key_; }

    using Signer::from_private_key;
    void from_private_key(const std::string& private_key,
                          SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;
    void from_full_info(const std::string& private_key, const std::string& public_key = "",
                        const std::string& address = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR,
                        bool verify = true) override;
    void from_seed(const std::string& seed = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;

    Bytes sign_buffer_raw(ByteView buffer) override;
    std::string sign_buffer_for_qvl(ByteView buffer) override;

private:
    // libsodium's secret key: the 32-byte seed followed by the 32-byte public key.
    std::array<std::uint8_t, 64> secret_key_{};
    bool has_key_ = false;
};

}  // namespace zentrix
