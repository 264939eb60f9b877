#pragma once
// quarvel-cli commands register themselves: each command file defines one
// `static const qv::cli::Register r{...};` that adds its subcommand to the app.
// A command prints its result on standard output; any exception it throws is
// printed on standard error and the program exits with status 1.
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace qv::cli {

using Setup = std::function<void(CLI::App& app)>;

std::vector<Setup>& registry();

struct Register {
    explicit Register(Setup setup) { registry().push_back(std::move(setup)); }
};

// One line of JSON in the ", " / ": " form, ASCII only, followed by a line feed.
void print_json(const nlohmann::ordered_json& value);
// A plain text result followed by a line feed.
void print_text(const std::string& text);
// The whole content of a file, for options such as --private-key-file.
std::string read_file(const std::string& path);

}  // namespace qv::cli
