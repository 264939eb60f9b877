#pragma once
// A quarvel-devnode child process for integration tests.
//
//   qv::test::DevNode node({"--fund", address + "=100", "--block-interval", "0.2"});
//   qv::Connection conn(node.ipport());
//
// The node listens on 127.0.0.1 on a free port (unless the arguments give --port or
// --listen) with a private temporary ledger folder (unless they give --data). The
// constructor returns once the node has printed its "listening" line; it throws
// std::runtime_error with the node's output when the node exits or stays silent instead.
// The destructor stops the node with SIGTERM (SIGKILL after a few seconds) and removes
// the temporary folder. Everything the node prints goes to a log file in that folder
// (output()).
//
// Create and destroy a DevNode on the same thread, one that outlives it (a test body or
// fixture): the child is told to exit when the thread that started it ends, so that a
// crashed test binary leaves no node behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

class DevNode {
public:
    explicit DevNode(std::vector<std::string> args = {},
                     std::chrono::milliseconds startup_limit = std::chrono::seconds(20))
        : args_(std::move(args)), startup_limit_(startup_limit) {
        const std::string base = std::filesystem::temp_directory_path() / "qv-devnode-XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back('\0');
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("DevNode: mkdtemp failed");
        dir_ = tmpl.data();
        try {
            start();
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            throw;
        }
    }

    ~DevNode() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    DevNode(const DevNode&) = delete;
    DevNode& operator=(const DevNode&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string ipport() const { return host_ + ":" + std::to_string(port_); }
    // The port of the server-list endpoints, or 0 without --http-port.
    int http_port() const { return http_port_; }
    // The private temporary folder; the ledger lives in data_dir() unless --data was given.
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path data_dir() const { return dir_ / "data"; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Everything the node has printed so far (standard output and standard error).
    std::string output() const {
        std::ifstream in(dir_ / "devnode.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // SIGTERM, then SIGKILL when the node has not ended within `limit`. Returns the exit
    // status (128 + signal number for a node ended by a signal; -1 when not running).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    // Starts the node again with the same arguments and the same ledger folder (after
    // stop()); the port may change unless --port was given.
    void start() {
        if (pid_ > 0) throw std::runtime_error("DevNode: already running");
        launch();
        wait_until_listening();
    }

private:
    bool has_option(const std::string& name) const {
        return std::find(args_.begin(), args_.end(), name) != args_.end();
    }

    void launch() {
        std::vector<std::string> argv{QV_DEVNODE_PATH};
        if (!has_option("--port")) argv.insert(argv.end(), {"--port", "0"});
        if (!has_option("--listen")) argv.insert(argv.end(), {"--listen", "127.0.0.1"});
        if (!has_option("--data")) argv.insert(argv.end(), {"--data", data_dir().string()});
        argv.insert(argv.end(), args_.begin(), args_.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        const std::string log = (dir_ / "devnode.log").string();
        log_offset_ = static_cast<std::size_t>(std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("DevNode: fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd < 0) ::_exit(127);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
    }

    // Polls the log for "quarvel-devnode listening on HOST:PORT" (and the HTTP line that
    // comes before it when --http-port is given).
    void wait_until_listening() {
        const auto deadline = std::chrono::steady_clock::now() + startup_limit_;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string all = output();
            const std::string text = all.substr(std::min(log_offset_, all.size()));
            if (parse_lines(text)) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("DevNode: quarvel-devnode exited during start:\n" + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string text = output();
        stop();
        throw std::runtime_error("DevNode: quarvel-devnode did not start in time:\n" + text);
    }

    bool parse_lines(const std::string& text) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (lines.eof()) break;  // a line still being written
            if (auto where = after(line, "quarvel-devnode HTTP listening on ")) {
                http_port_ = std::stoi(where->substr(where->rfind(':') + 1));
            } else if (auto main = after(line, "quarvel-devnode listening on ")) {
                const auto colon = main->rfind(':');
                host_ = main->substr(0, colon);
                port_ = std::stoi(main->substr(colon + 1));
                return true;
            }
        }
        return false;
    }

    static std::optional<std::string> after(const std::string& line, const std::string& prefix) {
        if (line.rfind(prefix, 0) != 0) return std::nullopt;
        return line.substr(prefix.size());
    }

    std::vector<std::string> args_;
    std::chrono::milliseconds startup_limit_;
    std::filesystem::path dir_;
    std::size_t log_offset_ = 0;
    pid_t pid_ = -1;
    std::string host_;
    int port_ = 0;
    int http_port_ = 0;
};

}  // namespace qv::test
