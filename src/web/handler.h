#pragma once
// The base of every request handler: reading arguments and cookies, writing the response,
// redirects, status pages and the XSRF token. A handler object lives for one request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace qv::web {

class WebApp;

struct CookieOptions {
    bool http_only = false;
    std::string same_site = "Strict";
    std::optional<long> max_age_seconds;  // none: a session cookie
};

class RequestHandler {
public:
    RequestHandler(WebApp& app, const httplib::Request& request, httplib::Response& response);
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Runs at the start of every request, before the method's operation.
    virtual void initialize() {}
    // The operations of the two methods; `args` are the route's groups. A handler that
    // does not serve a method answers 405.
    virtual void get(const std::vector<std::string>& args);
    virtual void post(const std::vector<std::string>& args);

    // --- arguments: from the query and the form body; the last value wins, trimmed ---
    std::optional<std::string> argument(const std::string& name) const;
    // HttpError 400 when the argument is missing.
    std::string get_argument(const std::string& name) const;
    std::string get_argument(const std::string& name, const std::string& fallback) const;
    // An uploaded file of a multipart form, or nullptr.
    const httplib::MultipartFormData* uploaded_file(const std::string& name) const;

    // --- cookies ---
    std::optional<std::string> get_cookie(const std::string& name) const;
    void set_cookie(const std::string& name, const std::string& value, const CookieOptions& options = {});
    void clear_cookie(const std::string& name);

    // --- the response ---
    void set_status(int status);
    void set_header(const std::string& name, const std::string& value);
    void write(std::string_view text);
    // Ends the response; nothing more is written after it.
    void finish();
    bool finished() const { return finished_; }
    void redirect(const std::string& url, int status = 302);

    // --- XSRF: a random token in the "_xsrf" cookie, sent back by forms as "_xsrf" or by
    // scripts in the "X-XSRFToken" header ---
    const std::string& xsrf_token();
    std::string xsrf_form_html();
    // HttpError 403 unless the request carries the cookie's token.
    void check_xsrf_cookie() const;

    // --- the request ---
    const httplib::Request& request() const { return request_; }
    const std::string& method() const { return request_.method; }
    const std::string& path() const { return request_.path; }
    // Path and query as the browser sent them.
    const std::string& uri() const { return request_.target; }
    WebApp& application() { return app_; }
    const WebApp& application() const { return app_; }

protected:
    httplib::Response& response() { return response_; }

private:
    void collect_arguments();

    WebApp& app_;
    const httplib::Request& request_;
    httplib::Response& response_;
    std::vector<std::pair<std::string, std::string>> arguments_;
    std::optional<std::string> xsrf_;
    bool finished_ = false;
};

}  // namespace qv::web
