#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

#include "client/container.h"
#include "common/files.h"

namespace qv::test {

// A private temporary folder, and small key-derivation limits so that sanitizer builds
// can encrypt and unlock wallets quickly. The container's production limits have tests
// of their own.
class WalletTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-wallet-XXXXXX";
        dir = ::mkdtemp(tmpl);
        container::testing::override_limits(container::testing::KdfLimits{1, 8});
    }
    void TearDown() override {
        container::testing::override_limits(std::nullopt);
        container::clear_key_cache();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path file(const std::string& name) const { return dir / name; }
    std::string bytes_of(const std::string& name) const { return read_file(file(name)); }
    static mode_t mode_of(const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::filesystem::path dir;
};

// Published test keys: secp256k1 secret 1 and the first RFC 8032 Ed25519 seed.
inline const std::string kEcdsaKey = "0000000000000000000000000000000000000000000000000000000000000001";
inline const std::string kEcdsaKey2 = "18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725";
inline const std::string kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

inline std::string rsa1024_pem_path() { return std::string(QV_TEST_DATA_DIR) + "/zentrix/rsa1024.pem"; }

}  // namespace qv::test
