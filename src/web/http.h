#pragma once
// Small HTTP helpers of the wallet's web platform: errors with a status, query and form
// decoding, cookies, HTML escaping and content types.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::web {

// Ends a request with a status page (400, 403, 404, 405, 500, ...).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message = "") : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The standard reason phrase of a status ("Not Found").
std::string reason_phrase(int status);

// Percent-decoding; with plus_is_space, "+" stands for a blank (form and query encoding).
std::string url_decode(std::string_view text, bool plus_is_space = true);
std::string url_encode(std::string_view text);

// "a=1&b=2&a=3" as ordered pairs, decoded. Items without "=" get an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The cookies of a Cookie header.
std::map<std::string, std::string> parse_cookies(std::string_view header);

// The Content-Type of a file by its extension (application/octet-stream when unknown).
std::string content_type_for(std::string_view path);

// Trims ASCII white space at both ends.
std::string trim(std::string_view text);

// Equality of two secrets in time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace qv::web
