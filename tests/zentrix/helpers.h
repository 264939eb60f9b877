#pragma once
// Shared pieces of the signature-library tests: reference data computed by independent
// libraries (tests/data/zentrix/make_vectors.py) and a capture of standard output.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/errors.h"

namespace zentrix_test {

inline std::string read_data_file(const std::string& name) {
    std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/zentrix/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline const nlohmann::json& vectors() {
    static const nlohmann::json v = nlohmann::json::parse(read_data_file("vectors.json"));
    return v;
}

inline const nlohmann::json& rsa_vectors() {
    static const nlohmann::json v = nlohmann::json::parse(read_data_file("rsa_vectors.json"));
    return v;
}

// The message every stored reference signature covers.
inline qv::Bytes reference_message() { return qv::hex_decode(vectors()["message_hex"].get<std::string>()); }

// Runs f and expects it to throw E with exactly the given text.
template <typename E = qv::ValueError, typename F>
void expect_error(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// Collects what the library writes to std::cout while it lives.
class StdoutCapture {
public:
    StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(previous_); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

}  // namespace zentrix_test
