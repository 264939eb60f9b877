#include "modules/helpers_paths.h"

#include <cstdlib>
#include <iostream>

#include <pwd.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/random.h"
#include "web/http.h"

namespace qv {
namespace fs = std::filesystem;

fs::path base_path() {
    fs::path path;
    if (const char* override_dir = std::getenv("QUARVEL_BASE_DIR"); override_dir && *override_dir) {
        path = fs::absolute(override_dir);
    } else {
        std::error_code ec;
        path = fs::read_symlink("/proc/self/exe", ec).parent_path();
        if (ec || path.empty()) path = fs::current_path();
    }
    std::cout << "Local path " << path.string() << std::endl;
    return path;
}

fs::path get_private_dir() {
    fs::path dir;
    if (const char* override_dir = std::getenv("QUARVEL_PRIVATE_DIR"); override_dir && *override_dir) {
        dir = fs::absolute(override_dir);
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        if (!home) throw RuntimeError("Cannot find the home folder");
        dir = fs::path(home) / QUARVEL_PRIVATE_DIR;
    }
    ensure_private_dir(dir);
    return dir;
}

std::string load_or_create_secret(const fs::path& file) {
    if (fs::is_regular_file(file)) {
        const std::string secret = web::trim(read_file(file));
        if (secret.size() >= 32) return secret;
    }
    const std::string secret = random_hex(32);
    write_file_atomic(file, secret);
    return secret;
}

}  // namespace qv
