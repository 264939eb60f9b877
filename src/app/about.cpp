#include "app/about.h"

#include "app/application.h"
#include "app/lifecycle.h"
#include "client/client.h"
#include "common/errors.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::app {
using nlohmann::ordered_json;

namespace {

// The command text split at every "/"; an empty first piece names the default operation.
std::vector<std::string> command_pieces(const std::vector<std::string>& args, const std::string& fallback) {
    const std::string text = args.empty() ? "" : args[0];
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        pieces.push_back(text.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.front().empty()) pieces.front() = fallback;
    return pieces;
}

// A translated text with its "{}" filled in.
std::string fill(std::string text, const std::string& value) {
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

void AboutHandler::get(const std::vector<std::string>& args) {
    const std::vector<std::string> pieces = command_pieces(args, "credits");
    const std::string& name = pieces.front();
    if (name == "credits") return render("about_credits.html");
    if (name == "help") return render("about_help.html");
    if (name == "network") return show_network();
    if (name == "connect") return connect(pieces);
    if (name == "refresh") return refresh();
    if (name == "setlang") return setlang(pieces);
    if (name == "quit") return quit();
    throw web::HttpError(404, "Unknown page " + name);
}

void AboutHandler::post(const std::vector<std::string>& args) {
    if (command_pieces(args, "network").front() != "network") throw web::HttpError(405);
    save_network_form();
}

void AboutHandler::show_network() {
    refresh_server_list();
    refresh_quarvel_state();
    render("about_network.html");
}

void AboutHandler::save_network_form() {
    if (form_field("action", "save") == "clear") {
        app().clear_custom_api();
        app().connect_server_async(true);
        set_network_message("info", tr("Network"),
                            tr("Custom wallet server removed. Automatic discovery is enabled again."));
    } else {
        try {
            const ordered_json custom = app().set_custom_api(form_field("api_server", ""), form_field("api_port", ""));
            app().connect_server_async(true);
            set_network_message("success", tr("Network"),
                                fill(tr("Custom wallet server saved: {}"), web::escape(custom["ipport"].get<std::string>())));
        } catch (const ValueError& e) {
            // the server check's own text, untranslated; nothing was saved
            set_network_message("warning", tr("Error"), web::escape(e.what()));
        }
    }
    // the list shown stays the one of the last visit: a post does not fetch lists
    refresh_quarvel_state();
    render("about_network.html");
}

void AboutHandler::connect(const std::vector<std::string>& pieces) {
    check_xsrf_cookie();  // it saves the server: a link from elsewhere must not
    const std::string server = pieces.size() > 1 ? pieces[1] : "";
    if (server.find(':') == std::string::npos) throw web::HttpError(400, "The server needs the form host:port");
    ordered_json custom;
    try {
        // the check splits at the last colon itself, and refuses an empty host
        custom = app().set_custom_api(server, "");
    } catch (const ValueError& e) {
        throw web::HttpError(400, e.what());
    }
    if (!quarvel().set_server(custom["ipport"].get<std::string>())) {
        app().connect_server_async(true);
        set_network_message("warning", tr("Network"),
                            tr("Could not connect to the selected wallet server. The setting was saved."));
    }
    refresh_quarvel_state();
    render("about_network.html");
}

void AboutHandler::refresh() {
    refresh_server_list();
    app().connect_server_async(true);
    set_network_message("info", tr("Network"), tr("Refreshing wallet server information in the background."));
    refresh_quarvel_state();
    render("about_network.html");
}

void AboutHandler::setlang(const std::vector<std::string>& pieces) {
    if (pieces.size() < 2 || pieces[1].empty()) throw web::HttpError(400, "No language given");
    set_cookie("lang", pieces[1]);
    redirect("/");
}

void AboutHandler::quit() {
    check_xsrf_cookie();  // ending the program is no link for other pages to follow
    message(tr("Quit"), tr("Plinden Wallet is shutting down."), "success");
    // the page has to reach the browser before the server stops
    request_shutdown_after(0.2);
}

void AboutHandler::refresh_server_list() {
    ordered_json servers;
    try {
        servers = app().helpers().get_active_fallback_wallet_servers();
        if (!servers.is_array() || servers.empty()) servers = app().helpers().get_active_wallet_servers();
    } catch (const std::exception&) {
        servers = nullptr;
    }
    if (!servers.is_array()) servers = ordered_json::array();
    auto& vars = quarvel_vars();
    vars["network_servers"] = servers;

    // a custom server is the user's choice: the client keeps the lists made from it
    if (!app().custom_api().value("ipport", "").empty()) return;
    try {
        if (!servers.empty()) return quarvel().set_server_lists(servers);
        quarvel().refresh_server_list();
        const ordered_json own = quarvel().full_servers_list();
        vars["network_servers"] = own.is_array() ? own : ordered_json::array();
    } catch (const std::exception&) {
        // no list to be had: the page shows what it has
    }
}

void AboutHandler::set_network_message(const std::string& type, const std::string& title, const std::string& message) {
    quarvel_vars()["network_message"] = ordered_json{{"type", type}, {"title", title}, {"message", message}};
}

std::string AboutHandler::form_field(const std::string& name, const std::string& fallback) const {
    const httplib::Request& req = request();
    if (req.is_multipart_form_data()) {
        const auto it = req.files.find(name);
        return it != req.files.end() && it->second.filename.empty() ? web::trim(it->second.content) : fallback;
    }
    if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) return fallback;
    std::optional<std::string> value;
    for (const auto& [key, item] : web::parse_query(req.body))
        if (key == name) value = item;  // the last one wins, as with every argument
    return value ? web::trim(*value) : fallback;
}

}  // namespace qv::app
