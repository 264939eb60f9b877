#include "web/handler.h"

#include "common/random.h"
#include "web/http.h"
#include "web/template.h"
#include "web/webapp.h"

namespace qv::web {

RequestHandler::RequestHandler(WebApp& app, const httplib::Request& request, httplib::Response& response)
    : app_(app), request_(request), response_(response) {
    collect_arguments();
}

void RequestHandler::collect_arguments() {
    const auto q = request_.target.find('?');
    if (q != std::string::npos) arguments_ = parse_query(std::string_view(request_.target).substr(q + 1));
    if (request_.method != "POST") return;
    if (request_.is_multipart_form_data()) {
        for (const auto& [name, part] : request_.files)
            if (part.filename.empty()) arguments_.emplace_back(name, part.content);
    } else if (request_.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        for (auto& item : parse_query(request_.body)) arguments_.push_back(std::move(item));
    }
}

void RequestHandler::get(const std::vector<std::string>&) { throw HttpError(405); }
void RequestHandler::post(const std::vector<std::string>&) { throw HttpError(405); }

std::optional<std::string> RequestHandler::argument(const std::string& name) const {
    for (auto it = arguments_.rbegin(); it != arguments_.rend(); ++it)
        if (it->first == name) return trim(it->second);
    return std::nullopt;
}

std::string RequestHandler::get_argument(const std::string& name) const {
    auto value = argument(name);
    if (!value) throw HttpError(400, "Missing argument " + name);
    return *value;
}

std::string RequestHandler::get_argument(const std::string& name, const std::string& fallback) const {
    return argument(name).value_or(fallback);
}

const httplib::MultipartFormData* RequestHandler::uploaded_file(const std::string& name) const {
    const auto it = request_.files.find(name);
    return it == request_.files.end() || it->second.filename.empty() ? nullptr : &it->second;
}

std::optional<std::string> RequestHandler::get_cookie(const std::string& name) const {
    const auto cookies = parse_cookies(request_.get_header_value("Cookie"));
    const auto it = cookies.find(name);
    if (it == cookies.end()) return std::nullopt;
    return url_decode(it->second, false);
}

void RequestHandler::set_cookie(const std::string& name, const std::string& value, const CookieOptions& options) {
    std::string cookie = name + "=" + url_encode(value) + "; Path=/";
    if (options.max_age_seconds) cookie += "; Max-Age=" + std::to_string(*options.max_age_seconds);
    if (!options.same_site.empty()) cookie += "; SameSite=" + options.same_site;
    if (options.http_only) cookie += "; HttpOnly";
    response_.headers.emplace("Set-Cookie", cookie);
}

void RequestHandler::clear_cookie(const std::string& name) {
    CookieOptions expired;
    expired.max_age_seconds = 0;
    set_cookie(name, "", expired);
}

void RequestHandler::set_status(int status) { response_.status = status; }

void RequestHandler::set_header(const std::string& name, const std::string& value) {
    response_.headers.erase(name);
    response_.headers.emplace(name, value);
}

void RequestHandler::write(std::string_view text) {
    if (finished_) return;
    response_.body.append(text);
}

void RequestHandler::finish() { finished_ = true; }

void RequestHandler::redirect(const std::string& url, int status) {
    set_status(status);
    set_header("Location", url);
    response_.body.clear();
    finish();
}

const std::string& RequestHandler::xsrf_token() {
    if (!xsrf_) {
        const auto existing = get_cookie("_xsrf");
        if (existing && existing->size() == 64) {
            xsrf_ = *existing;
        } else {
            xsrf_ = random_hex(32);
            set_cookie("_xsrf", *xsrf_);
        }
    }
    return *xsrf_;
}

std::string RequestHandler::xsrf_form_html() {
    return "<input type=\"hidden\" name=\"_xsrf\" value=\"" + escape(xsrf_token()) + "\"/>";
}

void RequestHandler::check_xsrf_cookie() const {
    const auto cookie = get_cookie("_xsrf");
    std::optional<std::string> sent = argument("_xsrf");
    if (!sent && request_.has_header("X-XSRFToken")) sent = request_.get_header_value("X-XSRFToken");
    if (!sent) throw HttpError(403, "'_xsrf' argument missing from POST");
    if (!cookie || cookie->empty() || !constant_time_equals(*cookie, *sent))
        throw HttpError(403, "XSRF cookie does not match POST argument");
}

}  // namespace qv::web
