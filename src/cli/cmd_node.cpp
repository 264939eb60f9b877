// The node command: one wire-protocol command to a wallet server, its reply printed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "client/rpcconnections.h"
#include "common/errors.h"
#include "common/json.h"

namespace qv::cli {
namespace {

using Json = nlohmann::ordered_json;

// An option as JSON text; a bare word that is no JSON counts as a text.
Json option_value(const std::string& arg) {
    Json value = Json::parse(arg, nullptr, false);
    return value.is_discarded() ? Json(arg) : value;
}

const Register reg{[](CLI::App& app) {
    struct Args {
        std::string server;
        std::string command;
        double timeout = kReceiveTimeout;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("node", "Send one command to a wallet server and print its reply");
    cmd->add_option("--server", args->server, "Wallet server as HOST:PORT")->required();
    cmd->add_option("--timeout", args->timeout, "Seconds to wait for the reply")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    cmd->add_option("command", args->command, "Command name, e.g. statusjson")->required();
    // The options are taken as they come: a vector option would split "[a,b]" itself.
    cmd->allow_extras();
    cmd->footer("Every argument after COMMAND is one option, as JSON text (a bare word is a text).");
    cmd->callback([args, cmd] {
        Json options = Json::array();
        for (const auto& arg : cmd->remaining()) options.push_back(option_value(arg));
        Connection conn(args->server);
        const Json reply = conn.command(args->command, options, args->timeout);
        // An empty text is how the wire layer reports a missing reply; no command that
        // wallets send answers with it.
        if (reply == "")
            throw RuntimeError("No reply from " + args->server + " within " + float_repr(args->timeout) + " seconds");
        print_json(reply);
    });
}};

}  // namespace
}  // namespace qv::cli
