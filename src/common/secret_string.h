#pragma once
// Text that holds a secret (a password, a private key in hexadecimal): its storage is
// zeroed whenever the value is replaced or dropped.
#include <string>
#include <string_view>

#include <sodium.h>

namespace qv {

class SecretString {
public:
    SecretString() = default;
    SecretString(std::string_view text) : s_(text) {}  // NOLINT: implicit on purpose
    SecretString(const char* text) : s_(text) {}       // NOLINT
    SecretString(const std::string& text) : s_(text) {}  // NOLINT
    // Takes over a temporary's storage and wipes whatever the temporary kept.
    SecretString(std::string&& text) : s_(std::move(text)) {  // NOLINT
        sodium_memzero(text.data(), text.capacity());
    }
    SecretString(const SecretString& other) : s_(other.s_) {}
    SecretString& operator=(const SecretString& other) {
        if (this != &other) assign(other.s_);
        return *this;
    }
    ~SecretString() { wipe(); }

    void assign(std::string_view text) {
        wipe();
        s_.assign(text);
    }
    void clear() {
        wipe();
        s_.clear();
    }

    const std::string& str() const { return s_; }
    std::string_view view() const { return s_; }
    bool empty() const { return s_.empty(); }
    std::size_t size() const { return s_.size(); }

    // Constant-time comparison of equal-length texts (the length itself is not secret).
    bool equals(std::string_view other) const {
        return other.size() == s_.size() && (s_.empty() || sodium_memcmp(s_.data(), other.data(), s_.size()) == 0);
    }

private:
    // the whole capacity: earlier, longer values may have left bytes past size()
    void wipe() { sodium_memzero(s_.data(), s_.capacity()); }

    std::string s_;
};

}  // namespace qv
