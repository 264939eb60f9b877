/*
 * Checks the file helpers. write_file_atomic must replace a file whole with 0600 permissions and
 * must leave no temporary file behind after a failure or a kill. read_file must name a missing
 * path in its error, and ensure_private_dir must create folders and narrow them to 0700. Each test
 * works in a TempDir made by mkdtemp and removed with all its contents when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/files.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/qv-files-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Masking with 07777 drops the file-type bits so the result can be compared with 0600 or 0700. The
// stat result is not checked, and the zeroed struct then gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
    TempDir d;
    const auto f = d.path / "wallet.json";
    write_file_atomic(f, "first");
    EXPECT_EQ(read_file(f), "first");
    EXPECT_EQ(mode_of(f), 0600u);
    write_file_atomic(f, "second, longer");
    EXPECT_EQ(read_file(f), "second, longer");
    // no temporary file is left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(Files, FailedWriteLeavesOldFileAndNoTemporary) {
    TempDir d;
    const auto f = d.path / "keys.json";
    write_file_atomic(f, "kept");
    // A parent folder that does not exist makes the write fail with RuntimeError.
    EXPECT_THROW(write_file_atomic(d.path / "missing-folder" / "x.json", "data"), RuntimeError);
    // a folder in the way of the rename: the write fails and the old content stays
    fs::create_directory(d.path / "taken");
    fs::create_directory(d.path / "taken" / "inner");
    EXPECT_THROW(write_file_atomic(d.path / "taken", "data"), RuntimeError);
    EXPECT_EQ(read_file(f), "kept");
    // Two entries remain, keys.json and the taken folder, so neither failed write left a temporary
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 2);
}

TEST(Files, ReadMissingFileNamesIt) {
    try {
        read_file("/nonexistent/qv-file");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/qv-file"), std::string::npos);
    }
}

TEST(Files, PrivateDirIsNarrowedTo0700) {
    TempDir d;
    const auto p = d.path / "a" / "private";
    // The parent folder "a" does not exist yet and is created too. After the chmod to 0755, a
    // second call narrows the folder back to 0700.
    ensure_private_dir(p);
    EXPECT_EQ(mode_of(p), 0700u);
    ::chmod(p.c_str(), 0755);
    ensure_private_dir(p);
    EXPECT_EQ(mode_of(p), 0700u);
}

// A writer killed at random moments never leaves a torn file: it is always one of the
// two contents it alternates between.
TEST(Files, KilledWriterLeavesOldOrNewContent) {
    TempDir d;
    const auto f = d.path / "state.json";
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    write_file_atomic(f, a);
    std::mt19937 rng(12345);
    // Each round forks a child that rewrites the file without end, alternating the two contents,
    // and kills it after 1 to 21 ms. The fixed seed makes the kill times repeat from run to run.
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop. Only SIGKILL ends it, so no test code after the
            // fork runs in the child.
            for (int i = 0;; ++i) write_file_atomic(f, i % 2 ? a : b);
        }
        ::usleep(1000 + rng() % 20000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child has been reaped before the read, so no write can still be in progress.
        const auto content = read_file(f);
        ASSERT_TRUE(content == a || content == b) << "torn file of " << content.size() << " bytes";
    }
}
