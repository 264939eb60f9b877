#pragma once
// Reference values computed with independent libraries (tests/data/crypto/make_vectors.py).
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::test {

inline const nlohmann::json& crypto_vectors() {
    static const nlohmann::json vectors = [] {
        std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/crypto/vectors.json");
        return nlohmann::json::parse(in);
    }();
    return vectors;
}

}  // namespace qv::test
