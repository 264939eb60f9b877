#include "web/webapp.h"

#include <iostream>

#include <sodium.h>

#include "common/encoding.h"
#include "common/files.h"
#include "common/hash.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::web {
namespace fs = std::filesystem;

namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The query items of a target other than "token", joined again as they were sent.
std::string target_without_token(const std::string& target) {
    const auto q = target.find('?');
    if (q == std::string::npos) return target;
    std::string kept;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        if (!item.empty() && !item.starts_with("token=") && item != "token") {
            if (!kept.empty()) kept += '&';
            kept += item;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return target.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

std::optional<std::string> query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::optional<std::string> found;
    for (auto& [key, value] : parse_query(std::string_view(target).substr(q + 1)))
        if (key == name) found = value;
    return found;
}

}  // namespace

WebApp::WebApp(WebConfig config) : config_(std::move(config)) {
    if (sodium_init() < 0) throw std::runtime_error("Cannot initialise libsodium");
    if (!config_.static_path.empty()) {
        add_static_route("/static/(.*)", config_.static_path, true);
        add_static_route("/(favicon\\.ico)", config_.static_path, true);
        add_static_route("/(robots\\.txt)", config_.static_path, true);
    }
}

WebApp::~WebApp() { stop(); }

void WebApp::add_route(const std::string& pattern, HandlerFactory factory) {
    std::unique_lock lock(routes_mutex_);
    routes_.push_back(Route{std::regex(pattern), std::move(factory), std::nullopt, false});
}

void WebApp::add_static_route(const std::string& pattern, fs::path folder, bool public_files) {
    std::unique_lock lock(routes_mutex_);
    routes_.push_back(Route{std::regex(pattern), nullptr, std::move(folder), public_files});
}

std::string WebApp::session_cookie_name() const {
    return "quarvel_session_" + std::to_string(bound_port_ ? bound_port_ : config_.port);
}

std::string WebApp::session_value() const {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(config_.cookie_secret.data()),
                                config_.cookie_secret.size());
    const std::string message = "session:" + config_.access_token;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return hex_encode(ByteView(mac, sizeof mac));
}

bool WebApp::host_allowed(const httplib::Request& request) const {
    const std::string host = request.get_header_value("Host");
    const std::string port = ":" + std::to_string(bound_port_ ? bound_port_ : config_.port);
    for (const std::string name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name + port) return true;
    return host == config_.listen + port;
}

bool WebApp::origin_allowed(const httplib::Request& request) const {
    if (!request.has_header("Origin")) return true;
    const std::string origin = request.get_header_value("Origin");
    return origin.starts_with("http://") && origin.substr(7) == request.get_header_value("Host");
}

bool WebApp::authorised(const httplib::Request& request, httplib::Response& response) const {
    if (config_.access_token.empty()) return true;
    const auto cookies = parse_cookies(request.get_header_value("Cookie"));
    const auto session = cookies.find(session_cookie_name());
    if (session != cookies.end() && constant_time_equals(session->second, session_value())) return true;

    const auto from_query = query_value(request.target, "token");
    const std::string from_header = request.get_header_value("X-Quarvel-Token");
    const std::string& token = from_query ? *from_query : from_header;
    if (!token.empty() && constant_time_equals(token, config_.access_token)) {
        response.headers.emplace("Set-Cookie",
                                 session_cookie_name() + "=" + session_value() + "; Path=/; HttpOnly; SameSite=Strict");
        if (!from_query || request.method != "GET") return true;
        // the token leaves the address bar (and the history) at once
        response.status = 302;
        response.set_header("Location", target_without_token(request.target));
        add_security_headers(response);
        return false;
    }
    response.status = 403;
    response.set_content(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quarvel Wallet</title></head><body>"
        "<h1>Quarvel Wallet</h1><p>This wallet only answers the browser that it opened itself.</p>"
        "<p>Start it with <code>scripts/run</code>, or open the address that the wallet printed when it "
        "started (it carries the access token). A wallet that is already running opens your browser again "
        "when you start it a second time.</p></body></html>",
        "text/html; charset=UTF-8");
    add_security_headers(response);
    return false;
}

void WebApp::handle(const httplib::Request& request, httplib::Response& response) {
    if (!host_allowed(request)) return send_error(response, 403, "Host not allowed");
    if ((request.method == "POST" || request.path.starts_with("/json/")) && !origin_allowed(request))
        return send_error(response, 403, "Cross-origin request refused");

    std::optional<Route> match;
    std::vector<std::string> args;
    {
        std::shared_lock lock(routes_mutex_);
        for (const auto& route : routes_) {
            std::smatch m;
            if (std::regex_match(request.path, m, route.pattern)) {
                match = route;
                for (std::size_t i = 1; i < m.size(); ++i) args.push_back(m[i].str());
                break;
            }
        }
    }
    if (match && match->folder && match->public_files) {
        if (request.method != "GET" && request.method != "HEAD") return send_error(response, 405, "");
        return serve_file(*match->folder, args.empty() ? "" : args[0], response);
    }
    if (!authorised(request, response)) return;
    if (!match) return send_error(response, 404, "");
    if (match->folder) return serve_file(*match->folder, args.empty() ? "" : args[0], response);
    run_handler(*match, args, request, response);
}

void WebApp::run_handler(const Route& route, const std::vector<std::string>& args, const httplib::Request& request,
                         httplib::Response& response) {
    std::lock_guard page(page_mutex_);
    response.status = 200;
    try {
        auto handler = route.factory(*this, request, response);
        if (request.method == "POST") handler->check_xsrf_cookie();
        handler->initialize();
        if (!handler->finished()) {
            if (request.method == "GET")
                handler->get(args);
            else if (request.method == "POST")
                handler->post(args);
            else
                throw HttpError(405);
        }
        handler->finish();
    } catch (const HttpError& e) {
        send_error(response, e.status(), e.what());
    } catch (const std::exception& e) {
        log_error(request.method + " " + request.path + ": " + e.what());
        send_error(response, 500, e.what());
    }
    if (!response.has_header("Content-Type")) response.set_header("Content-Type", "text/html; charset=UTF-8");
    add_security_headers(response);
}

void WebApp::add_security_headers(httplib::Response& response) {
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("X-Content-Type-Options", "nosniff");
    // same-origin, not no-referrer: under no-referrer browsers send "Origin: null" with the
    // pages' own form posts, which the origin check must refuse; other sites still get no
    // referrer
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("Cross-Origin-Opener-Policy", "same-origin");
    response.set_header("Cache-Control", "no-store");
}

std::string WebApp::error_page(int status, const std::string& detail) const {
    const std::string title = std::to_string(status) + ": " + reason_phrase(status);
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" +
                       title;
    if (config_.debug && !detail.empty()) page += "<pre>" + escape(detail) + "</pre>";
    return page + "</body></html>";
}

void WebApp::log_error(const std::string& what) const { std::cerr << "Uncaught error " << what << std::endl; }

void WebApp::send_error(httplib::Response& response, int status, const std::string& detail) const {
    response.status = status;
    response.headers.erase("Location");
    response.set_content(error_page(status, detail), "text/html; charset=UTF-8");
    add_security_headers(response);
}

void WebApp::serve_file(const fs::path& folder, const std::string& name, httplib::Response& response) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    const fs::path file = fs::weakly_canonical(folder / name, ec);
    const auto [root_end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (ec || name.empty() || root_end != root.end() || !fs::is_regular_file(file))
        return send_error(response, 404, "");
    try {
        response.set_content(read_file(file), content_type_for(file.string()));
    } catch (const std::exception&) {
        return send_error(response, 404, "");
    }
    response.status = 200;
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "public, max-age=3600");
}

std::string WebApp::versioned_url(const std::string& prefix, const fs::path& folder, const std::string& path) {
    // keyed by folder and name: a file whose hash is known costs no path arithmetic
    std::string key = folder.native();
    key += '\0';
    key += path;
    std::string hash;
    {
        std::lock_guard lock(hash_mutex_);
        const auto it = hashes_.find(key);
        if (it != hashes_.end() && !config_.debug) {
            hash = it->second;
        } else if (const fs::path file = folder / path; fs::is_regular_file(file)) {
            try {
                hash = hex_encode(md5(as_bytes(read_file(file))));
                hashes_[std::move(key)] = hash;
            } catch (const std::exception&) {
            }
        }
    }
    std::string url = prefix + path;
    if (!hash.empty()) url.append("?v=").append(hash);
    return url;
}

std::string WebApp::static_url(const std::string& path) { return versioned_url("/static/", config_.static_path, path); }

bool WebApp::bind() {
    server_ = std::make_unique<httplib::Server>();
    server_->set_payload_max_length(16 * 1024 * 1024);
    // The headers and the body of an answer leave in separate writes: without this the body
    // waits for the browser's delayed acknowledgement, some 40 ms on every answer.
    server_->set_tcp_nodelay(true);
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    server_->Put(".*", dispatch);
    server_->Delete(".*", dispatch);
    server_->Patch(".*", dispatch);
    server_->Options(".*", dispatch);
    if (config_.port == 0) {
        bound_port_ = server_->bind_to_any_port(config_.listen);
        return bound_port_ > 0;
    }
    if (!server_->bind_to_port(config_.listen, config_.port)) return false;
    bound_port_ = config_.port;
    return true;
}

void WebApp::run() {
    if (server_) server_->listen_after_bind();
}

void WebApp::stop() {
    if (server_) server_->stop();
}

bool WebApp::running() const { return server_ && server_->is_running(); }

}  // namespace qv::web
