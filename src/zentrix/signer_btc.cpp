#include "zentrix/signer_btc.h"

#include "common/encoding.h"
#include "common/errors.h"
#include "common/secure.h"

namespace zentrix {

// ---- ForeignNetworkScheme ----

std::string ForeignNetworkScheme::public_key_to_address(const std::string& public_key,
                                                        SignerSubType subtype) const {
    return public_key_to_address(ByteView(qv::hex_decode(public_key)), subtype);
}

std::string ForeignNetworkScheme::public_key_to_address(ByteView public_key, SignerSubType subtype) const {
    return base58check(address_version_for_subtype(subtype), hash160(public_key));
}

void ForeignNetworkScheme::verify_signature(ByteView, ByteView, ByteView, const std::string&) const {
    throw qv::ValueError(name() + ".verify_signature not impl.");
}

void ForeignNetworkScheme::verify_qvl_signature(const std::string&, const std::string& public_key, ByteView,
                                                const std::string& address) const {
    const std::string public_key_hex = qv::to_string(qv::base64_decode(public_key));
    if (address != public_key_to_address(public_key_hex)) throw qv::ValueError("Attempt to spend from a wrong address");
    throw qv::ValueError(name() + " signatures cannot be verified: no signature form is defined");
}

void refuse_signing(const Scheme& scheme) {
    throw qv::ValueError(scheme.name() + " cannot sign: no signature form is defined");
}

// ---- BTCScheme ----

std::unique_ptr<Signer> BTCScheme::create() const { return std::make_unique<SignerBTC>(); }

std::optional<Bytes> BTCScheme::version_entry(SignerSubType subtype) const {
    switch (subtype) {
        case SignerSubType::MAINNET_REGULAR: return Bytes{0x00};
        case SignerSubType::TESTNET_REGULAR: return Bytes{0x6F};
        default: return std::nullopt;
    }
}

// ---- SignerBTC ----

SignerBTC::SignerBTC(std::string private_key_, std::string public_key_, std::string address_, bool compressed,
                     SignerSubType subtype_)
    : Secp256k1Signer(std::move(private_key_), std::move(public_key_), std::move(address_), compressed, subtype_) {
    type_ = SignerType::ECDSA;
}

const BTCScheme& SignerBTC::scheme_instance() {
    static const BTCScheme instance;
    return instance;
}

void SignerBTC::from_private_key(const std::string& private_key_text, SignerSubType subtype_) {
    apply_subtype(subtype_);
    from_seed(private_key_text, subtype);
}

void SignerBTC::from_full_info(const std::string&, const std::string&, const std::string&, SignerSubType, bool) {
    throw qv::ValueError("SignerBTC.from_full_info not impl.");
}

void SignerBTC::from_seed(const std::string& seed, SignerSubType subtype_) {
    apply_subtype(subtype_);
    std::string hex64 = seed_to_64(seed);
    qv::WipeOnExit wipe_hex(hex64);
    load_secret_hex(hex64, true);
}

Bytes SignerBTC::sign_buffer_raw(ByteView) { refuse_signing(scheme()); }

std::string SignerBTC::sign_buffer_for_qvl(ByteView) { refuse_signing(scheme()); }

}  // namespace zentrix
