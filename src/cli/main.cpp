// quarvel-cli: the scriptable companion of the wallet.
#include <cstdio>
#include <iostream>

#include "cli/command.h"
#include "common/files.h"
#include "common/json.h"

namespace qv::cli {

std::vector<Setup>& registry() {
    static std::vector<Setup> setups;
    return setups;
}

void print_json(const nlohmann::ordered_json& value) { std::cout << json_dumps(value) << '\n'; }

void print_text(const std::string& text) { std::cout << text << '\n'; }

std::string read_file(const std::string& path) { return qv::read_file(path); }

}  // namespace qv::cli

int main(int argc, char** argv) {
    CLI::App app{"quarvel-cli: scriptable companion of the Quarvel Wallet"};
    app.require_subcommand(1);
    for (const auto& setup : qv::cli::registry()) setup(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // usage errors print CLI11's text; every failure exits with 1, help with 0
        return app.exit(e) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
