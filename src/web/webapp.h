#pragma once
// The wallet's web platform: an HTTP server on the loopback interface with an ordered
// route table (regular expressions over the whole path, first match wins, routes may be
// appended while it runs), static files with versioned URLs, and the defences that a
// wallet served on localhost needs:
//   - Host check: only 127.0.0.1, localhost, [::1] or the listen address, with the port
//     (a foreign page cannot reach the wallet through a rebound DNS name);
//   - Origin check: a POST or a JSON request from another origin is refused;
//   - access token: pages need a session cookie, which a request gets by bringing the
//     installation's token once (the browser is opened with it); theme files need none;
//   - security headers on every page (CSP without inline code, no framing, no caching).
// Page requests run one at a time (they share the page state); static files beside them.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "web/handler.h"

namespace qv::web {

struct WebConfig {
    std::string listen = "127.0.0.1";
    int port = 8888;
    bool debug = false;
    // Pages need this token once (query "token" or header "X-Quarvel-Token"); empty
    // switches the check off (tests of single handlers).
    std::string access_token;
    // Signs the session cookie.
    std::string cookie_secret;
    // Served under /static/, and favicon.ico and robots.txt at the root; no token needed.
    std::filesystem::path static_path;
};

using HandlerFactory = std::function<std::unique_ptr<RequestHandler>(WebApp&, const httplib::Request&,
                                                                     httplib::Response&)>;

class WebApp {
public:
    explicit WebApp(WebConfig config);
    virtual ~WebApp();
    WebApp(const WebApp&) = delete;
    WebApp& operator=(const WebApp&) = delete;

    template <class Handler, class... Extra>
    static HandlerFactory factory(Extra... extra) {
        return [=](WebApp& app, const httplib::Request& req, httplib::Response& res) {
            return std::make_unique<Handler>(app, req, res, extra...);
        };
    }

    // Appends a route; the pattern must match the whole path and its groups become the
    // handler's arguments. Safe to call while the server runs.
    void add_route(const std::string& pattern, HandlerFactory factory);
    // Files of a folder; the pattern's first group names the file. Public files need no
    // access token (the theme's files).
    void add_static_route(const std::string& pattern, std::filesystem::path folder, bool public_files = false);

    // One request through the checks and the routes, without sockets.
    void handle(const httplib::Request& request, httplib::Response& response);

    // Binds the listen address and port (the port 0 picks a free one); false on failure.
    bool bind();
    int bound_port() const { return bound_port_; }
    // Serves until stop(); the calling thread is the server's.
    void run();
    // Ends run(); callable from any thread.
    void stop();
    bool running() const;

    // "/static/<path>?v=<hash>": the URL of a theme file, versioned by its content so that
    // browsers may keep it; the hash is computed once per file.
    std::string static_url(const std::string& path);
    // The same for a file under another folder served at `prefix`.
    std::string versioned_url(const std::string& prefix, const std::filesystem::path& folder, const std::string& path);

    const WebConfig& config() const { return config_; }
    std::string session_cookie_name() const;
    // The session cookie value of this installation.
    std::string session_value() const;

protected:
    // A page for a status (plain HTML; the error's text only in debug mode).
    virtual std::string error_page(int status, const std::string& detail) const;
    virtual void log_error(const std::string& what) const;

private:
    struct Route {
        std::regex pattern;
        HandlerFactory factory;                      // pages
        std::optional<std::filesystem::path> folder;  // static files
        bool public_files = false;
    };

    bool host_allowed(const httplib::Request& request) const;
    bool origin_allowed(const httplib::Request& request) const;
    // True when the request may see pages; may answer it (redirect, cookie) itself.
    bool authorised(const httplib::Request& request, httplib::Response& response) const;
    void serve_file(const std::filesystem::path& folder, const std::string& name, httplib::Response& response);
    void run_handler(const Route& route, const std::vector<std::string>& args, const httplib::Request& request,
                     httplib::Response& response);
    void send_error(httplib::Response& response, int status, const std::string& detail) const;
    static void add_security_headers(httplib::Response& response);

    WebConfig config_;
    std::unique_ptr<httplib::Server> server_;
    int bound_port_ = 0;
    mutable std::shared_mutex routes_mutex_;
    std::vector<Route> routes_;
    std::mutex page_mutex_;
    std::mutex hash_mutex_;
    std::map<std::string, std::string> hashes_;
};

}  // namespace qv::web
