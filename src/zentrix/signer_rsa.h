#pragma once
// Legacy RSA addresses: the SHA-224 of the public key's canonical PEM text, as 56
// lower-case hexadecimal characters. Signatures are RSASSA-PKCS1-v1_5 over SHA-1.
#include <string_view>

#include "zentrix/signer.h"

namespace zentrix {

class RSAScheme final : public Scheme {
public:
    std::string name() const override { return "SignerRSA"; }
    SignerType signer_type() const override { return SignerType::RSA; }
    std::unique_ptr<Signer> create() const override;

    // Checks the PEM boundary lines: "Not a valid PEM pre boundary" / "... post boundary".
    static void validate_pem(const std::string& pem);
    // The canonical public key text of a one-line Base64 body: 64-character lines between
    // the PUBLIC KEY boundaries, no line feed after the last line.
    static std::string normalize_key(std::string_view base64_body);

    // The subtype plays no part in RSA addresses.
    std::string public_key_to_address(const std::string& public_key,
                                      SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const override;
    // Refused: RSA public keys are PEM text ("RSA pubkey are str, pem format").
    std::string public_key_to_address(ByteView public_key,
                                      SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const override;
    // The digest of public key text already encoded as bytes.
    std::string public_key_bin_to_address(ByteView public_key,
                                          SignerSubType subtype = SignerSubType::MAINNET_REGULAR) const;

    void verify_signature(ByteView signature, ByteView public_key, ByteView buffer,
                          const std::string& address = "") const override;
    void verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                              const std::string& address = "") const override;
    // The public key is the DER of its SubjectPublicKeyInfo.
    void verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                  const std::string& address = "") const override;

protected:
    std::optional<Bytes> version_entry(SignerSubType subtype) const override;

private:
    void verify_pem_signature(ByteView signature, const std::string& public_key_text, ByteView buffer,
                              const std::string& address) const;
};

struct RsaKey;  // the cryptography library's key object, private to signer_rsa.cpp

class SignerRSA : public Signer {
public:
    explicit SignerRSA(std::string private_key = "", std::string public_key = "", std::string address = "",
                       bool compressed = true, SignerSubType subtype = SignerSubType::MAINNET_REGULAR);
    ~SignerRSA() override;

    static const RSAScheme& scheme_instance();
    const Scheme& scheme() const override { return scheme_instance(); }

    bool has_key() const { return key_ != nullptr; }

    // Reads a PKCS#1 or PKCS#8 PEM private key of 1024 or 4096 bits. A key that cannot be
    // read is reported on standard output ("Exception {} reading RSA private key") and
    // leaves the signer as it was: callers test the address.
    void from_private_key(const std::string& private_key,
                          SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;
    // Refused with qv::RuntimeError "RSA private key have to be strings".
    void from_private_key(ByteView private_key, SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;
    void from_full_info(const std::string& private_key, const std::string& public_key = "",
                        const std::string& address = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR,
                        bool verify = true) override;
    void from_seed(const std::string& seed = "", SignerSubType subtype = SignerSubType::MAINNET_REGULAR) override;

    Bytes sign_buffer_raw(ByteView buffer) override;
    std::string sign_buffer_for_qvl(ByteView buffer) override;

private:
    std::unique_ptr<RsaKey> key_;
};

}  // namespace zentrix
