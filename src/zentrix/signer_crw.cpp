#include "zentrix/signer_crw.h"

#include <iostream>

#include "common/errors.h"
#include "common/secure.h"

namespace zentrix {

std::unique_ptr<Signer> CRWScheme::create() const { return std::make_unique<SignerCRW>(); }

// One entry: every subtype falls back to it.
std::optional<Bytes> CRWScheme::version_entry(SignerSubType subtype) const {
    if (subtype == SignerSubType::MAINNET_REGULAR) return Bytes{0x01, 0x75, 0x07};
    return std::nullopt;
}

SignerCRW::SignerCRW(std::string private_key_, std::string public_key_, std::string address_, bool compressed,
                     SignerSubType subtype_)
    : Secp256k1Signer(std::move(private_key_), std::move(public_key_), std::move(address_), compressed, subtype_) {
    type_ = SignerType::ECDSA;
}

const CRWScheme& SignerCRW::scheme_instance() {
    static const CRWScheme instance;
    return instance;
}

void SignerCRW::from_private_key(const std::string& private_key_text, SignerSubType subtype_) {
    from_seed(private_key_text, subtype_);
}

void SignerCRW::from_full_info(const std::string&, const std::string&, const std::string&, SignerSubType, bool) {
    throw qv::ValueError("SignerCRW.from_full_info not impl.");
}

void SignerCRW::from_seed(const std::string& seed, SignerSubType subtype_) {
    apply_subtype(subtype_);
    if (seed.empty() || seed.size() > 64) {
        const char* failure = "CRW private key must be 1 to 64 hexadecimal characters";
        std::cout << failure << std::endl;
        throw qv::ValueError(failure);
    }
    std::string hex64 = std::string(64 - seed.size(), '0') + seed;
    qv::WipeOnExit wipe_hex(hex64);
    load_secret_hex(hex64, false);
}

Bytes SignerCRW::sign_buffer_raw(ByteView) { refuse_signing(scheme()); }

std::string SignerCRW::sign_buffer_for_qvl(ByteView) { refuse_signing(scheme()); }

}  // namespace zentrix
