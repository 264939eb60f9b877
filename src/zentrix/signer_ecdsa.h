#pragma once
// secp256k1 addresses with ECDSA signatures (Base58Check, "QVL1..." on the main network).
// The key handling and the address construction here are shared by the BTC and CRW schemes.
#include <array>
#include <cstdint>

#include "zentrix/signer.h"

namespace zentrix {

// RIPEMD-160 of SHA-256: the 20-byte identifier of a public key.
Bytes hash160(ByteView data);
// Base58 of version || payload || first 4 bytes of SHA-256(SHA-256(version || payload)).
std::string base58check(ByteView version, ByteView payload);

// A signer whose key object is one secp256k1 secret key. The secret is wiped when the
// signer goes away or takes another key.
class Secp256k1Signer : public Signer {
public:
    ~Secp256k1Signer() override;

    bool has_key() const { return has_key_; }
    // RIPEMD-160(SHA-256(public key bytes)).
    Bytes identifier() const;

protected:
    using Signer::Signer;

    // Makes the key from 32 bytes given as 64 hexadecimal characters (either case), then
    // fills private key, public key (compressed or not) and address. A value that is not
    // hexadecimal, is zero or is not below the group order is printed on standard output
    // and refused with qv::ValueError; the signer then holds no key.
    void load_secret_hex(const std::string& hex64, bool compressed_point);
    // DER signature of a 32-byte digest (RFC 6979 nonce, lower-S).
    Bytes sign_digest_der(ByteView digest32) const;

private:
    void forget_key();

    std::array<std::uint8_t, 32> secret_{};
    bool has_key_ = false;
};

class ECDSAScheme final : public Scheme {
public:
    std::string name() const override { return "SignerECDSA"; }
    SignerType signer_type() const override { return SignerType::ECDSA; }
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

class SignerECDSA : public Secp256k1Signer {
public:
    explicit SignerECDSA(std::string private_key = "", std::string public_key = "", std::string address = "",
                         bool compressed = true, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);

    static const ECDSAScheme& scheme_instance();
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

// secp256k1 verification of a DER signature over SHA-256(buffer); lower-S only.
// Unparsable input is a qv::ValueError naming the part that failed; a signature that
// parses but does not verify gives "Invalid signature from {address}".
void secp256k1_verify_der(ByteView signature, ByteView public_key, ByteView buffer, const std::string& address);

}  // namespace zentrix
