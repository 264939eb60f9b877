#include "modules/basehandlers.h"

#include <iostream>
#include <optional>
#include <utility>

#include "app/application.h"
#include "client/client.h"
#include "client/multiwallet.h"
#include "common/errors.h"
#include "modules/crystals.h"
#include "web/http.h"

namespace qv {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Lays the entries of `over` onto `base` (a map), one level deep.
void lay_over(ordered_json& base, const ordered_json& over) {
    if (!over.is_object()) return;
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
}

constexpr const char* kTransactionModule = "modules/transaction.html";

bool empty_text(const ordered_json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// Built once: a copy of it costs a fraction of building it again on every request.
const ordered_json& default_status() {
    static const ordered_json status{{"blocks", "N/A"},
                                     {"difficulty", 0.0},
                                     {"protocolversion", "N/A"},
                                     {"walletversion", "N/A"},
                                     {"connections", "N/A"},
                                     {"uptime_human", "N/A"},
                                     {"time_drift", "N/A"},
                                     {"consensus", "N/A"},
                                     {"consensus_percent", 0.0},
                                     {"extended", {{"version", "N/A"}, {"clients", "N/A"}, {"max_clients", "N/A"}}}};
    return status;
}

std::string text_arg(const web::Args& args, std::size_t index, const char* name) {
    const web::Value* v = args.get(index, name);
    if (!v) return "";
    if (const std::string* s = v->string()) return *s;
    if (const auto* j = v->json()) return j->is_null() ? "" : j->dump();
    return "";
}

}  // namespace

BaseHandler::BaseHandler(web::WebApp& app, const httplib::Request& request, httplib::Response& response)
    : web::RequestHandler(app, request, response), app_(static_cast<app::Application&>(app)) {
    translate_ = app_.catalogues().translator("en");
}

void BaseHandler::initialize() {
    const Translator translator = app_.catalogues().translator(get_user_locale());
    locale_code_ = translator.code();
    translate_ = translator;
    quarvel_ = &app_.quarvel_client();
    quarvel_vars_ = &app_.quarvel_vars();
    ro_mode_ = app_.ro_mode();

    if (const auto cookie = get_cookie("address"); cookie && !cookie->empty()) {
        try {
            quarvel().set_address(*cookie);
        } catch (const std::exception&) {
            // an address that is not in the wallet, or a locked wallet: keep the current one
        }
    }

    auto& vars = quarvel_vars();
    app_.page_title = app_.options().app_title;
    vars["network_message"] = false;
    refresh_quarvel_state();
    vars["balance"] = quarvel().balance(true);

    WalletBase* wallet = quarvel().active_wallet();
    const ordered_json info = wallet ? wallet->info() : ordered_json::object();
    const ordered_json address = info.contains("address") ? info["address"] : ordered_json(nullptr);
    vars["address"] = address.is_null() ? ordered_json(tr("No Quarvel address, please create or load a wallet first."))
                                        : address;
    vars["params"] = ordered_json::object();
    vars["extra"] = ordered_json{{"header", ""}, {"footer", ""}};

    std::optional<std::string> spend_type;
    if (info.contains("spend") && info["spend"].is_object() && info["spend"].contains("type") &&
        info["spend"]["type"].is_string())
        spend_type = info["spend"]["type"].get<std::string>();
    const auto label = get_spend_type(translate_, spend_type);
    vars["spend_type"] = ordered_json{{"type", spend_type ? ordered_json(*spend_type) : ordered_json(nullptr)},
                                      {"label", label ? ordered_json(*label) : ordered_json(nullptr)}};

    // a legacy single-key wallet has no master password and no lock
    vars["master_set"] = info.contains("encrypted") ? info["encrypted"] : ordered_json(false);
    const auto* multi = dynamic_cast<const QuarvelMultiWallet*>(wallet);
    vars["wallet_locked"] = multi ? multi->locked() : false;

    update_crystals();

    std::string code = get_user_locale_name();
    if (code.empty() || code == "*") code = locale_code_.substr(0, locale_code_.find('_'));
    // the same for every request in one language: built again only when the language changes
    const ordered_json& lang = vars["lang"];
    if (!lang.is_object() || lang.value("code", ordered_json()) != code) {
        vars["lang"] = ordered_json{{"name", get_label_from_locale(code)},
                                    {"flag", get_flag_from_locale(code)},
                                    {"code", code},
                                    {"list", get_locales_list_json()}};
    }
}

void BaseHandler::refresh_quarvel_state() {
    app_.wait_for_initial_server();
    auto& vars = quarvel_vars();
    const ordered_json& custom = app_.custom_api();
    const std::string fallback_server =
        empty_text(custom["ipport"]) ? tr("Not connected") : custom["ipport"].get<std::string>();

    // filled entry by entry: a braced list would build every entry twice
    ordered_json server = ordered_json::object();
    server["wallet"] =
        quarvel().wallet_file() ? ordered_json(quarvel().wallet_file()->string()) : ordered_json(nullptr);
    server["address"] = quarvel().address() ? ordered_json(*quarvel().address()) : ordered_json(nullptr);
    server["server"] = fallback_server;
    server["servers_list"] = ordered_json::array();
    server["full_servers_list"] = ordered_json::array();
    server["connected"] = false;
    try {
        lay_over(server, quarvel().info());
    } catch (const std::exception&) {
        // the defaults stay
    }
    for (const char* list : {"servers_list", "full_servers_list"})
        if (!server[list].is_array() || server[list].empty()) server[list] = ordered_json::array();
    const bool connected = server["connected"].is_boolean() && server["connected"].get<bool>() &&
                           !empty_text(server["server"]);
    server["connected"] = connected;
    if (empty_text(server["server"])) server["server"] = fallback_server;

    ordered_json status = default_status();
    if (connected) {
        try {
            const ordered_json reply = quarvel().status();
            if (reply.is_object() && !reply.empty()) {
                const ordered_json extended = status["extended"];
                lay_over(status, reply);
                ordered_json merged = extended;
                lay_over(merged, reply.contains("extended") ? reply["extended"] : ordered_json(nullptr));
                status["extended"] = merged;
            }
        } catch (const std::exception&) {
            status = default_status();
        }
    }
    const ordered_json blocks = status.value("blocks", ordered_json());
    const bool answered = !empty_text(blocks) && blocks != "N/A";
    vars["server"] = std::move(server);
    vars["server_status"] = std::move(status);
    if (vars["custom_api"] != custom) vars["custom_api"] = custom;  // seldom changes: no copy then
    vars["network_error"] = false;
    if (!connected) {
        vars["network_error"] = ordered_json{
            {"title", tr("Offline Mode")},
            {"message", tr("Wallet server is unavailable right now. The interface stays available; configure a "
                           "server in Network to reconnect.")}};
    } else if (!answered) {
        vars["network_error"] = ordered_json{{"title", tr("Error")},
                                             {"message", tr("Wallet server did not send an answer. Please try again.")}};
    }
}

std::string BaseHandler::get_user_locale() const {
    if (!app_.options().lang.empty()) return app_.options().lang;
    if (const auto cookie = get_cookie("lang"); cookie && !cookie->empty()) {
        std::cout << "Lang cookie to " << *cookie << std::endl;
        return *cookie;
    }
    return "en";
}

std::string BaseHandler::get_user_locale_name() const {
    if (!app_.options().lang.empty()) return app_.options().lang;
    if (const auto cookie = get_cookie("lang"); cookie && !cookie->empty()) return *cookie;
    return "*";
}

void BaseHandler::update_crystals() {
    ordered_json names = ordered_json::array();
    ordered_json icons = ordered_json::array();
    for (const auto& crystal : app_.crystals_manager().get_loaded_crystals()) {
        try {
            names.push_back(crystal_short_name(crystal.name));
        } catch (const ValueError&) {
            continue;  // a crystal without a short name has no menu entry
        }
        icons.push_back(crystal.icon);
    }
    quarvel_vars()["crystals"] = names;
    quarvel_vars()["crystals_icons"] = icons;
}

void BaseHandler::message(const std::string& title, const std::string& text, const std::string& type) {
    render("message.html", {{"title", title}, {"message", text}, {"type", type}});
}

void BaseHandler::message_pop(const std::string& title, const std::string& text, const std::string& type) {
    render("message_pop.html", {{"title", title}, {"message", text}, {"type", type}});
}

ordered_json BaseHandler::extract_params() {
    ordered_json params = ordered_json::object();
    const std::string& target = uri();
    const auto q = target.find('?');
    if (q != std::string::npos) {
        if (target.find('?', q + 1) != std::string::npos) throw ValueError("The address holds two \"?\"");
        std::string_view rest = std::string_view(target).substr(q + 1);
        while (true) {
            const auto amp = rest.find('&');
            const std::string_view item = rest.substr(0, amp);
            const auto eq = item.find('=');
            if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos)
                throw ValueError("Malformed query item \"" + std::string(item) + "\"");
            params[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    quarvel_vars()["params"] = params;
    return params;
}

std::string BaseHandler::common_url(const std::string& path) {
    return app_.versioned_url("/common/", app_.common_path(), path);
}

std::string BaseHandler::active_if(const std::string& path) const { return uri() == path ? "active" : ""; }

std::string BaseHandler::active_if_start(const std::string& path) const {
    return uri().starts_with(path) ? "active" : "";
}

bool BaseHandler::if_start(const std::string& path) const { return uri().starts_with(path); }

std::string BaseHandler::address_with_alias(const std::string& address, const ordered_json& aliases) {
    if (aliases.is_object() && aliases.contains(address) && aliases[address].is_string()) {
        const std::string alias = aliases[address].get<std::string>();
        if (!alias.empty() && alias != address) return address + " (" + alias + ")";
    }
    return address;
}

void BaseHandler::write_protected(const std::function<void()>& operation) {
    if (ro_mode_) return message(tr("Error"), tr("Read only mode, command is not allowed"), "warning");
    operation();
}

fs::path BaseHandler::get_template_path() const { return app_.template_path(); }

void BaseHandler::render(const std::string& name, const TemplateVars& vars) {
    const std::string html = render_string(name, vars);
    set_header("Content-Type", "text/html; charset=UTF-8");
    write(html);
    finish();
}

std::string BaseHandler::render_string(const std::string& name, const TemplateVars& vars) {
    const fs::path folder = get_template_path();
    return render_with(*app_.loader_for(folder), folder, name, vars);
}

std::string BaseHandler::render_with(web::Loader& loader, const fs::path& folder, const std::string& name,
                                     const TemplateVars& vars) {
    std::string chosen = name;
    if (ro_mode_) {
        std::string ro_name = name;
        for (std::size_t pos = 0; (pos = ro_name.find(".html", pos)) != std::string::npos; pos += 8)
            ro_name.replace(pos, 5, "_ro.html");
        if (ro_name != name && fs::is_regular_file(folder / ro_name)) chosen = ro_name;
    }
    const auto tpl = loader.load(chosen);
    // A template rendered from inside another one (a module per transaction row) shares
    // the outer one's standard namespace: building it copies the whole page state.
    std::optional<web::Context> own;
    web::Context* standard = rendering_standard_;
    if (!standard) {
        own.emplace(&app_.template_globals());
        fill_standard_namespace(*own);
        standard = &*own;
    }
    const struct Restore {
        web::Context*& slot;
        web::Context* previous;
        ~Restore() { slot = previous; }
    } restore{rendering_standard_, std::exchange(rendering_standard_, standard)};
    web::Context context(standard);
    for (const auto& [key, value] : vars) context.set(key, value);
    return tpl->render(context);
}

void BaseHandler::fill_standard_namespace(web::Context& c) {
    using web::Args;
    using web::Value;
    web::Object handler;
    handler["active_if"] = Value::function([this](const Args& a) { return Value(active_if(text_arg(a, 0, "path"))); });
    handler["active_if_start"] =
        Value::function([this](const Args& a) { return Value(active_if_start(text_arg(a, 0, "path"))); });
    handler["if_start"] = Value::function([this](const Args& a) { return Value(if_start(text_arg(a, 0, "path"))); });
    handler["checked_if"] = Value::function([](const Args& a) {
        const Value* v = a.get(0, "condition");
        return Value(v && v->truthy() ? "checked" : "");
    });
    handler["disabled_if"] = Value::function([](const Args& a) {
        const Value* v = a.get(0, "condition");
        return Value(v && v->truthy() ? "disabled" : "");
    });
    handler["bool2str"] = Value::function([](const Args& a) {
        const Value* v = a.get(0);
        return Value(v && v->truthy() ? text_arg(a, 1, "if_true") : text_arg(a, 2, "if_false"));
    });
    handler["address_with_alias"] = Value::function([](const Args& a) {
        const Value* aliases = a.get(1, "aliases");
        return Value(address_with_alias(text_arg(a, 0, "address"),
                                        aliases && aliases->json() ? *aliases->json() : ordered_json::object()));
    });
    handler["common_url"] = Value::function([this](const Args& a) { return Value(common_url(text_arg(a, 0, "path"))); });
    handler["get_argument"] = Value::function([this](const Args& a) {
        return Value(get_argument(text_arg(a, 0, "name"), text_arg(a, 1, "default")));
    });
    c.set("handler", Value::object(std::move(handler)));
    c.set("_", Value::function([this](const Args& a) { return Value(tr(text_arg(a, 0, "text"))); }));
    c.set("xsrf_form_html", Value::function([this](const Args&) { return Value::safe(xsrf_form_html()); }));
    c.set("xsrf_token", Value(xsrf_token()));
    c.set("get_dt_language", Value::function([this](const Args&) { return Value::safe(get_dt_language(translate_)); }));
    web::Object modules;
    modules["Transaction"] = Value::function([this](const Args& a) {
        const Value* tx = a.get(0, "tx");
        // the row's map is passed on as it is, not copied
        const Value row = tx && tx->json() ? *tx : Value(ordered_json::object());
        return Value::safe(render_string(kTransactionModule, {{"tx", row}}));
    });
    c.set("modules", Value::object(std::move(modules)));
    // Pages are handled one at a time and nothing a template calls changes the page state, so
    // the templates read it in place: a copy would cost as much as the rest of the render.
    static const ordered_json no_state = ordered_json::object();
    c.set("quarvel", Value::borrowed(quarvel_vars_ ? *quarvel_vars_ : no_state));
    c.set("page_title", Value(app_.page_title));
    c.set("ro_mode", Value(ro_mode_));
    c.set("request", Value(ordered_json{{"uri", uri()}, {"path", path()}}));
    c.set("locale", Value(ordered_json{{"code", locale_code_}}));
}

std::string render_transaction_module(BaseHandler& handler, const ordered_json& tx) {
    return handler.render_string(kTransactionModule, {{"tx", tx}});
}

}  // namespace qv
