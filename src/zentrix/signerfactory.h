#pragma once
#include <memory>
#include <string>

#include "zentrix/signer.h"

namespace zentrix {

// The scheme for a type, or nullptr for NONE (and unknown values).
const Scheme* signer_for_type(SignerType type);

class SignerFactory {
public:
    // "Unsupported Key type" for a type without a scheme.
    static std::unique_ptr<Signer> from_private_key(const std::string& private_key,
                                                    SignerType signer_type = SignerType::RSA,
                                                    SignerSubType subtype = SignerSubType::MAINNET_REGULAR);
    // Builds nothing: always nullptr.
    static std::unique_ptr<Signer> from_full_info(const std::string& private_key, const std::string& public_key = "",
                                                  const std::string& address = "",
                                                  SignerType signer_type = SignerType::RSA,
                                                  SignerSubType subtype = SignerSubType::MAINNET_REGULAR,
                                                  bool verify = true);
    // "Unsupported Address type" for an address of neither shape.
    static const Scheme& address_to_signer(const std::string& address);
    static bool address_is_valid(const std::string& address);
    static bool address_is_rsa(const std::string& address);
    static std::unique_ptr<Signer> from_seed(const std::string& seed = "", SignerType signer_type = SignerType::RSA,
                                             SignerSubType subtype = SignerSubType::MAINNET_REGULAR);
    static void verify_qvl_signature(const std::string& signature, const std::string& public_key, ByteView buffer,
                                     const std::string& address);
    static void verify_qvl_signature_raw(ByteView signature, ByteView public_key, ByteView buffer,
                                         const std::string& address);
};

}  // namespace zentrix
