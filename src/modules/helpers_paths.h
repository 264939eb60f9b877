#pragma once
// The two folders every part of the wallet uses: the private folder in the user's home
// (wallet, options, alias cache, crystals' state, secrets) and the base folder beside the
// program (themes, catalogues, crystals, news).
#include <filesystem>
#include <string>

namespace qv {

inline constexpr const char* QUARVEL_PRIVATE_DIR = "quarvel-private";

// The folder of the running program (QUARVEL_BASE_DIR overrides it, for development
// against the source tree). Prints "Local path <folder>".
std::filesystem::path base_path();

// <home>/quarvel-private, created (owner only) when missing. HOME is the home folder;
// QUARVEL_PRIVATE_DIR overrides the whole path (tests, several wallets side by side).
std::filesystem::path get_private_dir();

// A secret of the installation kept in the private folder, readable by the owner only:
// read when the file exists, otherwise made from 32 random bytes (64 hex characters).
std::string load_or_create_secret(const std::filesystem::path& file);

}  // namespace qv
