#pragma once
// The two kinds of failure that operations report. Each carries the exact text that
// callers show or compare, so messages are part of the interface.
#include <stdexcept>
#include <string>

namespace qv {

// Bad input: a value that an operation refuses (a malformed address, a wrong key, ...).
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure while carrying out a valid request (an I/O problem, a missing key, ...).
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qv
