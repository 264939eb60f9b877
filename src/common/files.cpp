/*
 * Reads whole files and replaces them so that a crash cannot leave a mix. write_file_atomic writes
 * to a randomly named temporary file beside the target, forces it to disk, renames it over the
 * target and flushes the folder. write_all and sync_dir are its helpers, and fail turns each errno
 * into a RuntimeError naming the path. ensure_private_dir prepares owner-only folders.
 */
#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/random.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw RuntimeError(what + " '" + path.string() + "': " + std::strerror(err));
}

// Loops because write may store fewer bytes than asked. It retries calls that a signal
// interrupted.
void write_all(int fd, std::string_view data, const fs::path& path) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void sync_dir(const fs::path& dir) {
    // An empty parent means the current folder, which matches where the temporary file was put.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename itself has happened; nothing more can be done here
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream may fail without setting errno, so a fallback code keeps the message meaningful.
    if (!in) fail("Cannot read file", path, errno ? errno : ENOENT);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) fail("Cannot read file", path, errno ? errno : EIO);
    return ss.str();
}

void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
    const fs::path dir = path.parent_path();
    // built step by step: GCC 12 warns wrongly (-Wrestrict) about "." + std::string
    std::string tmp_name(".");
    tmp_name += path.filename().string();
    tmp_name += ".tmp-";
    tmp_name += random_hex(6);
    // The temporary file sits in the target's own folder, so the rename stays on one filesystem
    // and replaces the target in one step.
    const fs::path tmp = (dir.empty() ? fs::path(".") : dir) / tmp_name;

    // O_EXCL refuses an existing name, so a leftover or concurrent temporary file is never
    // overwritten; the random suffix makes such a clash unlikely.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("Cannot create", tmp, errno);
    try {
        // the umask may have narrowed the mode; set it exactly
        if (::fchmod(fd, mode) != 0) fail("Cannot set permissions of", tmp, errno);
        write_all(fd, data, tmp);
        if (::fsync(fd) != 0) fail("Cannot flush", tmp, errno);
        const int rc = ::close(fd);
        // Cleared before the result is checked, so the handler below does not close the descriptor
        // a second time.
        fd = -1;
        if (rc != 0) fail("Cannot close", tmp, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("Cannot replace", path, err);
    }
    // Flushing the folder makes the rename itself survive a crash.
    sync_dir(dir);
}

void ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeError("Cannot create folder '" + dir.string() + "': " + ec.message());
    // Runs even when the folder already existed, so an existing folder with wider permissions is
    // narrowed too.
    if (::chmod(dir.c_str(), 0700) != 0) fail("Cannot set permissions of", dir, errno);
}

}  // namespace qv
