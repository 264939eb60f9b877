#include "common/terminal.h"

#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "common/errors.h"

namespace qv {
namespace {

// One line from fd, without its line ending; false at end of input before any byte.
bool read_line(int fd, SecretString& out) {
    std::string line;
    char c = 0;
    bool any = false;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.assign(line);
    sodium_memzero(line.data(), line.capacity());
    return any;
}

}  // namespace

SecretString prompt_password(const std::string& prompt) {
    SecretString password;
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        if (!read_line(STDIN_FILENO, password)) throw RuntimeError("No password given");
        return password;
    }
    termios saved{};
    const bool is_tty = ::tcgetattr(tty, &saved) == 0;
    if (is_tty) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] ssize_t w = ::write(tty, prompt.data(), prompt.size());
    const bool ok = read_line(tty, password);
    if (is_tty) ::tcsetattr(tty, TCSAFLUSH, &saved);
    w = ::write(tty, "\n", 1);
    ::close(tty);
    if (!ok) throw RuntimeError("No password given");
    return password;
}

}  // namespace qv
