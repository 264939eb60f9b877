// Signature-library commands: signers from seeds and private keys, addresses, the seed
// rule, signing and verification of network-form signatures.
#include <iostream>
#include <memory>
#include <sstream>

#include "cli/command.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "zentrix/signerfactory.h"

namespace qv::cli {
namespace {

using Json = nlohmann::ordered_json;
using zentrix::SignerFactory;

zentrix::SignerType parse_type(const std::string& name) {
    if (auto type = zentrix::signer_type_from_name(name)) return *type;
    throw ValueError("Unknown signer type '" + name + "'");
}

zentrix::SignerSubType parse_subtype(const std::string& name) {
    if (auto subtype = zentrix::signer_subtype_from_name(name)) return *subtype;
    throw ValueError("Unknown signer subtype '" + name + "'");
}

// The library writes its diagnostic lines to standard output; a command holds them back
// while it calls the library, so that standard output carries the result alone.
class HeldDiagnostics {
public:
    // The constructor swaps std::cout's buffer for held_'s and keeps the old one. From here until
    // release, every write to std::cout, by this code or by the library, lands in held_.
    HeldDiagnostics() : previous_(std::cout.rdbuf(held_.rdbuf())) {}
    // Standard output is restored even when the library call throws. Calling release here after an
    // explicit release leaves std::cout alone.
    ~HeldDiagnostics() { release(); }
    HeldDiagnostics(const HeldDiagnostics&) = delete;
    HeldDiagnostics& operator=(const HeldDiagnostics&) = delete;

    // Restores standard output and gives the held lines without the last line feed.
    std::string release() {
        // Nulling previous_ makes later calls leave std::cout untouched. held_ is not cleared, so
        // a second call returns the same text again.
        if (previous_) std::cout.rdbuf(previous_);
        previous_ = nullptr;
        // Only trailing line feeds are dropped, so "bad key\n\n" becomes "bad key" while inner
        // line breaks stay.
        std::string text = held_.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

private:
    std::ostringstream held_;
    // The buffer std::cout had before construction; null once released.
    std::streambuf* previous_;
};

// The two ways of giving a private key, which exclude each other. add_options must run before
// given or text, since both read the option pointers it sets.
struct KeySource {
    std::string private_key, private_key_file;
    CLI::Option* private_key_opt = nullptr;
    CLI::Option* private_key_file_opt = nullptr;

    void add_options(CLI::App* cmd) {
        private_key_opt = cmd->add_option("--private-key", private_key, "Private key text (PEM for RSA, hexadecimal)");
        private_key_file_opt = cmd->add_option("--private-key-file", private_key_file, "File holding the private key");
        private_key_opt->excludes(private_key_file_opt);
    }
    // Counts occurrences rather than testing emptiness, so an explicitly empty --private-key ""
    // still counts as given.
    bool given() const { return private_key_opt->count() + private_key_file_opt->count() > 0; }
    std::string text() const {
        // The file takes precedence. Because the options exclude each other, at most one of them
        // was given.
        return private_key_file_opt->count() ? read_file(private_key_file) : private_key;
    }
};

// A signer that holds a key, or a failure: RSA reports an unreadable key only by leaving
// the address empty, which here is an error carrying the library's diagnostic.
std::unique_ptr<zentrix::Signer> load_signer(zentrix::SignerType type, zentrix::SignerSubType subtype,
                                             const std::string* seed, const std::string* private_key) {
    // The holder must exist before the factory call so that anything the library prints while
    // loading is captured for the error message.
    HeldDiagnostics diagnostics;
    // A null seed selects the private-key path, and then private_key must not be null. With a
    // seed, the key pointer is never read.
    auto signer = seed ? SignerFactory::from_seed(*seed, type, subtype)
                       : SignerFactory::from_private_key(*private_key, type, subtype);
    const std::string held = diagnostics.release();
    // An empty address is the only failure signal. The held diagnostic becomes the message, or the
    // fixed text when the library printed nothing. On success the held lines are discarded.
    if (signer->address.empty()) throw RuntimeError(held.empty() ? "No key could be read" : held);
    return signer;
}

void add_signer(CLI::App& app) {
    struct Args {
        std::string type, subtype = "MAINNET_REGULAR", seed;
        KeySource key;
    };
    // The callback runs after add_signer has returned, so the option targets live in a shared Args
    // that the lambda keeps alive.
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("signer", "Make a signer from a seed or a private key and print it as JSON");
    cmd->add_option("--type", args->type, "RSA, ECDSA, ED25519, BTC or CRW")->required();
    auto* seed = cmd->add_option("--seed", args->seed, "Seed text (empty: a new random key)");
    args->key.add_options(cmd);
    // CLI11 rejects a seed together with a key while parsing. The callback still has to check that
    // at least one of them was given.
    seed->excludes(args->key.private_key_opt)->excludes(args->key.private_key_file_opt);
    cmd->add_option("--subtype", args->subtype, "MAINNET_REGULAR, MAINNET_MULTISIG, TESTNET_REGULAR, ...");
    cmd->callback([args, seed] {
        // The test is seed->count() rather than emptiness, since an empty --seed is, per its help,
        // a request for a new random key.
        if (!seed->count() && !args->key.given())
            throw ValueError("One of --seed, --private-key or --private-key-file is required");
        // With a seed, no key file is read; the empty key text is passed but unused.
        const std::string private_key = seed->count() ? std::string() : args->key.text();
        auto signer = load_signer(parse_type(args->type), parse_subtype(args->subtype),
                                  seed->count() ? &args->seed : nullptr, &private_key);
        print_text(signer->to_json());
    });
}

void add_address(CLI::App& app) {
    struct Args {
        std::string type, public_key, subtype = "MAINNET_REGULAR";
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("address", "Address of a public key");
    cmd->add_option("--type", args->type, "RSA, ECDSA, ED25519, BTC or CRW")->required();
    cmd->add_option("--public-key", args->public_key, "Public key (PEM text for RSA, else hexadecimal)")->required();
    cmd->add_option("--subtype", args->subtype, "MAINNET_REGULAR, MAINNET_MULTISIG, TESTNET_REGULAR, ...");
    cmd->callback([args] {
        // A type whose scheme is null is reported as unsupported before the public key is looked
        // at.
        const zentrix::Scheme* scheme = zentrix::signer_for_type(parse_type(args->type));
        if (!scheme) throw ValueError("Unsupported Key type");
        print_text(scheme->public_key_to_address(args->public_key, parse_subtype(args->subtype)));
    });
}

void add_address_info(CLI::App& app) {
    auto address = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("address-info", "Validity, kind and scheme of an address");
    cmd->add_option("address", *address, "Address")->required();
    cmd->callback([address] {
        // JSON null stays in place when the address fits no scheme.
        Json scheme = nullptr;
        try {
            // Only ValueError is swallowed; any other exception reaches main and fails the
            // command.
            scheme = SignerFactory::address_to_signer(*address).name();
        } catch (const ValueError&) {
            // an address of neither shape: no scheme
        }
        // Validity and the RSA test are asked of the factory separately, so they are reported even
        // when no scheme was found. The ordered JSON keeps the keys in this order.
        print_json(Json{{"valid", SignerFactory::address_is_valid(*address)},
                        {"rsa", SignerFactory::address_is_rsa(*address)},
                        {"scheme", scheme}});
    });
}

void add_seed_expand(CLI::App& app) {
    auto seed = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("seed-expand", "The 64 characters that the seed rule makes of a seed");
    cmd->add_option("seed", *seed, "Seed text")->required();
    cmd->callback([seed] { print_text(zentrix::seed_to_64(*seed)); });
}

void add_sign_buffer(CLI::App& app) {
    struct Args {
        std::string type, buffer_hex;
        KeySource key;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("sign-buffer", "Network-form signature of a buffer");
    cmd->add_option("--type", args->type, "RSA, ECDSA or ED25519")->required();
    args->key.add_options(cmd);
    cmd->add_option("--buffer-hex", args->buffer_hex, "Buffer in hexadecimal")->required();
    cmd->callback([args] {
        // This command has no seed option, so a key is required.
        if (!args->key.given()) throw ValueError("One of --private-key or --private-key-file is required");
        const std::string private_key = args->key.text();
        auto signer =
            load_signer(parse_type(args->type), zentrix::SignerSubType::MAINNET_REGULAR, nullptr, &private_key);
        print_text(signer->sign_buffer_for_qvl(hex_decode(args->buffer_hex)));
    });
}

void add_verify(CLI::App& app) {
    struct Args {
        std::string signature, public_key, buffer_hex, address;
        bool raw = false;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("verify", "Verify a network-form signature against an address");
    cmd->add_option("--signature", args->signature, "Signature (Base64; hexadecimal with --raw)")->required();
    cmd->add_option("--public-key", args->public_key, "Public key field (Base64; hexadecimal with --raw)")
        ->required();
    cmd->add_option("--buffer-hex", args->buffer_hex, "Signed buffer in hexadecimal")->required();
    cmd->add_option("--address", args->address, "Address of the signer")->required();
    cmd->add_flag("--raw", args->raw, "Raw form: signature and public key bytes in hexadecimal");
    cmd->callback([args] {
        // The buffer is decoded before output is held, so a hex error leaves standard output
        // untouched. In raw mode, decoding the signature and key happens inside the try, so those
        // errors pass through the catch too.
        const Bytes buffer = hex_decode(args->buffer_hex);
        // Verification reports failure only by throwing; the library's held lines are shown only
        // in that case.
        HeldDiagnostics diagnostics;
        try {
            if (args->raw)
                SignerFactory::verify_qvl_signature_raw(hex_decode(args->signature), hex_decode(args->public_key),
                                                        buffer, args->address);
            else
                SignerFactory::verify_qvl_signature(args->signature, args->public_key, buffer, args->address);
        } catch (const std::exception&) {
            // the library's reason, if it gave one, comes before the error text
            const std::string held = diagnostics.release();
            // The diagnostic reaches standard error before main prints the rethrown error's text,
            // so the reason appears above the error line.
            if (!held.empty()) std::cerr << held << '\n';
            throw;
        }
        // On success the library's lines are dropped, leaving "ok" alone on standard output.
        diagnostics.release();
        print_text("ok");
    });
}

// reg is a namespace-scope object, so its constructor adds this setup to the registry during
// static initialization, before main walks the registry. The order of the calls below is the order
// in which the subcommands are added.
const Register reg{[](CLI::App& app) {
    add_signer(app);
    add_address(app);
    add_address_info(app);
    add_seed_expand(app);
    add_sign_buffer(app);
    add_verify(app);
}};

}  // namespace
}  // namespace qv::cli
