#pragma once
// Whole-file reads and crash-safe writes. Files that hold keys or settings are always
// written through write_file_atomic: a crash or a full disk at any moment leaves either
// the old file or the new one, whole, and never a mix.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qv {

// The whole content of a file; RuntimeError naming the file when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `data` to a new temporary file in the same folder (created with `mode`), flushes
// it to disk, renames it over `path` and flushes the folder. On any failure the temporary
// file is removed, `path` is untouched, and a RuntimeError names the file and the cause.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates the folder (and its parents) when missing, readable by the owner only (0700).
// An existing folder with wider permissions is narrowed to 0700.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace qv
