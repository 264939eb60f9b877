#pragma once
// Runs quarvel-cli as a separate process and collects what it printed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

struct CliResult {
    std::string out, err;
    int status = -1;
};

inline std::string shell_quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline CliResult run_cli(const std::vector<std::string>& args) {
    // one file per process: CTest runs the tests of a binary side by side
    const std::string err_path = ::testing::TempDir() + "quarvel_cli_stderr_" + std::to_string(::getpid()) + ".txt";
    std::string command = QV_CLI_PATH;
    for (const auto& arg : args) command += " " + shell_quote(arg);
    command += " 2>" + shell_quote(err_path) + " </dev/null";

    CliResult run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ostringstream err;
    err << std::ifstream(err_path).rdbuf();
    run.err = err.str();
    std::remove(err_path.c_str());
    return run;
}

// A file in the test's temporary folder, unique to this process.
inline std::string write_temp_file(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + name + "_" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace qv::test
