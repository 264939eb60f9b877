// Utility commands: payment URLs, fees, supply, amounts, key splitting and the display
// form of node transactions.
#include <memory>

#include "cli/command.h"
#include "client/format.h"
#include "client/util.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"

namespace qv::cli {
namespace {

using Json = nlohmann::ordered_json;

void add_url_create(CLI::App& app) {
    struct Args {
        std::string recipient, amount, operation, openfield;
        bool v2 = false;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("url-create", "Create a payment URL (legacy form unless --v2)");
    cmd->add_option("--recipient", args->recipient, "Recipient address")->required();
    cmd->add_option("--amount", args->amount, "Amount text")->required();
    cmd->add_option("--operation", args->operation, "Operation");
    cmd->add_option("--openfield", args->openfield, "Data");
    cmd->add_flag("--v2", args->v2, "Version 2 form");
    cmd->callback([args] {
        print_text(QuarvelUtil::create_qvl_url(args->recipient, args->amount, args->operation, args->openfield,
                                               !args->v2));
    });
}

void add_url_read(CLI::App& app) {
    struct Args {
        std::string url;
        bool v2 = false, detect = false;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("url-read", "Read a payment URL (legacy form unless --v2 or --auto)");
    cmd->add_option("url", args->url, "Payment URL")->required();
    auto* v2 = cmd->add_flag("--v2", args->v2, "Version 2 form");
    cmd->add_flag("--auto", args->detect, "Read the URL in the form it is in")->excludes(v2);
    cmd->callback([args] {
        print_json(args->detect ? QuarvelUtil::protocol_controller(args->url)
                                : QuarvelUtil::read_url(args->url, !args->v2));
    });
}

void add_fee(CLI::App& app) {
    struct Args {
        std::string openfield, operation;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("fee", "Fee of a transaction");
    cmd->add_option("--openfield", args->openfield, "Data");
    cmd->add_option("--operation", args->operation, "Operation");
    cmd->callback([args] { print_text(QuarvelUtil::fee_for_tx(args->openfield, args->operation)); });
}

void add_supply(CLI::App& app) {
    auto height = std::make_shared<double>();
    auto* cmd = app.add_subcommand("supply", "Coin supply at a block height");
    cmd->add_option("height", *height, "Block height")->required();
    cmd->callback([height] { print_text(float_repr(QuarvelUtil::height_to_supply(*height))); });
}

void add_amount(CLI::App& app) {
    struct Args {
        std::string value;
        int decimals = 3, leading = 0;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("amount", "Display text of an amount");
    cmd->add_option("value", args->value, "Amount")->required();
    cmd->add_option("--decimals", args->decimals, "Decimals")->check(CLI::NonNegativeNumber);
    cmd->add_option("--leading", args->leading, "Width of the integer part")->check(CLI::NonNegativeNumber);
    cmd->callback([args] { print_text(AmountFormatter(args->value).to_string(args->decimals, args->leading)); });
}

void add_sublimate(CLI::App& app) {
    struct Args {
        std::string key;
        std::size_t parts = 0;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("sublimate", "Split a key into parts whose XOR is the key");
    cmd->add_option("--key", args->key, "Key: hexadecimal, or any text")->required();
    cmd->add_option("--parts", args->parts, "Number of parts")->required();
    cmd->callback([args] {
        const KeyParts split = QuarvelUtil::sublimate(args->key, args->parts);
        Json parts = Json::array();
        for (const Bytes& part : split.parts) parts.push_back(hex_encode(part));
        print_json(Json{{"count", split.count}, {"parts", parts}, {"hash", split.hash}});
    });
}

void add_condensate(CLI::App& app) {
    auto hex_parts = std::make_shared<std::vector<std::string>>();
    auto* cmd = app.add_subcommand("condensate", "Rebuild a key from all its parts");
    cmd->add_option("parts", *hex_parts, "Parts in hexadecimal")->required();
    cmd->callback([hex_parts] {
        std::vector<Bytes> parts;
        for (const auto& hex : *hex_parts) {
            if (!is_hex(hex)) throw ValueError("Part " + std::to_string(parts.size() + 1) + " is not hexadecimal");
            parts.push_back(hex_decode(hex));
        }
        const RebuiltKey rebuilt = QuarvelUtil::condensate(parts);
        print_json(Json{{"key", rebuilt.key}, {"hash", rebuilt.hash}});
    });
}

void add_format_tx(CLI::App& app) {
    struct Args {
        std::string tx;
        bool display = false;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("format-tx", "Named fields of a node transaction");
    cmd->add_option("--tx", args->tx, "Transaction as a JSON list")->required();
    cmd->add_flag("--display", args->display, "Display form");
    cmd->callback([args] {
        Json tx;
        try {
            tx = Json::parse(args->tx);
        } catch (const Json::parse_error&) {
            throw ValueError("Transaction is not valid JSON");
        }
        print_json(TxFormatter(std::move(tx)).to_json(args->display));
    });
}

const Register reg{[](CLI::App& app) {
    add_url_create(app);
    add_url_read(app);
    add_fee(app);
    add_supply(app);
    add_amount(app);
    add_sublimate(app);
    add_condensate(app);
    add_format_tx(app);
}};

}  // namespace
}  // namespace qv::cli
