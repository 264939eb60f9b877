// What crystal code sees of the wallet: the `quarvel` library, the request object of a
// page, the manager object of the first init hook, and `require`, `print` and `_`.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>

#include <spdlog/spdlog.h>

#include "app/application.h"
#include "client/client.h"
#include "client/multiwallet.h"
#include "client/util.h"
#include "common/files.h"
#include "common/json.h"
#include "modules/basehandlers.h"
#include "modules/crystals.h"
#include "modules/crystals_lua_internal.h"
#include "modules/helpers.h"
#include "web/template.h"

namespace qv::crystal_lua {
namespace fs = std::filesystem;

namespace {

// Registry key of the table of modules that `require` has loaded.
constexpr const char* kModulesKey = "quarvel.modules";
// The longest list latest_transactions gives.
constexpr lua_Integer kMaxTransactions = 100;

// --- arguments, read without raising a Lua error ---

[[noreturn]] void bad_argument(lua_State* L, int index, const char* function, const char* expected) {
    throw ValueError(std::string("bad argument #") + std::to_string(index) + " to '" + function + "' (" + expected +
                     " expected, got " + luaL_typename(L, index) + ")");
}

std::string text_arg(lua_State* L, int index, const char* function) {
    if (lua_type(L, index) != LUA_TSTRING && lua_type(L, index) != LUA_TNUMBER)
        bad_argument(L, index, function, "string");
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return std::string(text, size);
}

std::string opt_text_arg(lua_State* L, int index, const char* function, const std::string& fallback) {
    return lua_isnoneornil(L, index) ? fallback : text_arg(L, index, function);
}

double number_arg(lua_State* L, int index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER) bad_argument(L, index, function, "number");
    return lua_tonumber(L, index);
}

lua_Integer integer_arg(lua_State* L, int index, const char* function, lua_Integer fallback) {
    if (lua_isnoneornil(L, index)) return fallback;
    if (!lua_isinteger(L, index)) bad_argument(L, index, function, "integer");
    return lua_tointeger(L, index);
}

bool bool_arg(lua_State* L, int index, bool fallback) {
    return lua_isnoneornil(L, index) ? fallback : lua_toboolean(L, index);
}

void push_text(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

CrystalLink& link_of(lua_State* L) { return LuaCrystal::of(L).link(); }

QuarvelClient& client_of(lua_State* L) {
    QuarvelClient* client = link_of(L).services.client;
    if (!client) throw RuntimeError("the wallet's client is not available");
    return *client;
}

// The client for a question that may go to the wallet server: counted against the call's share.
QuarvelClient& server_client_of(lua_State* L) {
    QuarvelClient& client = client_of(L);
    LuaCrystal::of(L).count_query();
    return client;
}

// The node commands a crystal may send: the questions. Nothing that submits or changes.
const std::set<std::string, std::less<>> kReadOnlyCommands{
    "statusjson", "wstatusget", "statusget", "balanceget", "globalbalanceget", "addlistlim",
    "addlistlimfrom", "mpgetfor", "aliasesget", "aliascheck", "pubkeyget"};
// Receive limit of a crystal's node command, in seconds.
constexpr double kCommandTimeout = 10;

// --- the quarvel library ---

int l_address(lua_State* L) {
    return guarded(L, [L] {
        const auto& address = client_of(L).address();
        address ? push_text(L, *address) : lua_pushnil(L);
        return 1;
    });
}

int l_balance(lua_State* L) {
    return guarded(L, [L] {
        push_json(L, server_client_of(L).balance(true));
        return 1;
    });
}

int l_latest_transactions(lua_State* L) {
    return guarded(L, [L] {
        const lua_Integer count = integer_arg(L, 1, "latest_transactions", 10);
        if (count < 1 || count > kMaxTransactions)
            throw ValueError("latest_transactions takes 1 to " + std::to_string(kMaxTransactions) + " transactions");
        push_json(L, server_client_of(L).latest_transactions(static_cast<int>(count), 0, true, true));
        return 1;
    });
}

int l_status(lua_State* L) {
    return guarded(L, [L] {
        push_json(L, server_client_of(L).status());
        return 1;
    });
}

int l_aliases_of(lua_State* L) {
    return guarded(L, [L] {
        const Json list = to_json(L, 1);
        if (!list.is_array()) bad_argument(L, 1, "aliases_of", "list");
        std::vector<std::string> addresses;
        for (const auto& item : list) {
            if (!item.is_string()) throw ValueError("aliases_of takes a list of addresses");
            addresses.push_back(item.get<std::string>());
        }
        Json aliases = Json::object();
        for (const auto& [address, alias] : server_client_of(L).get_aliases_of(addresses)) aliases[address] = alias;
        push_json(L, aliases);
        return 1;
    });
}

int l_alias_exists(lua_State* L) {
    return guarded(L, [L] {
        push_json(L, server_client_of(L).alias_exists(text_arg(L, 1, "alias_exists")));
        return 1;
    });
}

// The wallet's addresses with their labels and kinds (never their keys); empty while the
// wallet is locked.
int l_addresses(lua_State* L) {
    return guarded(L, [L] {
        Json list = Json::array();
        QuarvelClient& client = client_of(L);
        if (const auto* wallet = dynamic_cast<const QuarvelMultiWallet*>(client.active_wallet())) {
            for (const auto& record : wallet->addresses()) {
                Json shown = Json::object();
                for (const char* key : {"address", "label", "type"})
                    shown[key] = record.contains(key) ? record[key] : Json(nullptr);
                list.push_back(std::move(shown));
            }
        } else if (const auto& address = client.address()) {
            list.push_back(Json{{"address", *address}, {"label", nullptr}, {"type", nullptr}});
        }
        push_json(L, list);
        return 1;
    });
}

// command(name, option...): one of the node's questions, its reply as it comes.
int l_command(lua_State* L) {
    return guarded(L, [L] {
        const std::string name = text_arg(L, 1, "command");
        if (!kReadOnlyCommands.contains(name))
            throw ValueError("the command '" + name + "' is not one that crystals may send");
        std::optional<Json> options;
        const int count = lua_gettop(L);
        if (count > 1) {
            options = Json::array();
            for (int i = 2; i <= count; ++i) options->push_back(to_json(L, i));
        }
        push_json(L, server_client_of(L).command(name, options, kCommandTimeout));
        return 1;
    });
}

int l_graph_colors(lua_State* L) {
    return guarded(L, [L] {
        Json colors = Json::array();
        for (const auto color : graph_colors_rgba()) colors.push_back(std::string(color));
        push_json(L, colors);
        return 1;
    });
}

int l_fee_for_tx(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, QuarvelUtil::fee_for_tx(opt_text_arg(L, 1, "fee_for_tx", ""), opt_text_arg(L, 2, "fee_for_tx", "")));
        return 1;
    });
}

int l_height_to_supply(lua_State* L) {
    return guarded(L, [L] {
        lua_pushnumber(L, QuarvelUtil::height_to_supply(number_arg(L, 1, "height_to_supply")));
        return 1;
    });
}

int l_create_qvl_url(lua_State* L) {
    return guarded(L, [L] {
        const char* name = "create_qvl_url";
        push_text(L, QuarvelUtil::create_qvl_url(text_arg(L, 1, name), text_arg(L, 2, name), opt_text_arg(L, 3, name, ""),
                                                 opt_text_arg(L, 4, name, ""), bool_arg(L, 5, true)));
        return 1;
    });
}

int l_read_url(lua_State* L) {
    return guarded(L, [L] {
        push_json(L, QuarvelUtil::protocol_controller(text_arg(L, 1, "read_url")));
        return 1;
    });
}

int l_valid_address(lua_State* L) {
    return guarded(L, [L] {
        lua_pushboolean(L, QuarvelUtil::valid_address(text_arg(L, 1, "valid_address")));
        return 1;
    });
}

int l_escape(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, web::escape(text_arg(L, 1, "escape")));
        return 1;
    });
}

// The largest file read_file reads.
constexpr std::uintmax_t kMaxCrystalFile = std::uintmax_t{16} << 20;

// read_file(name): a file of the crystal's own folder, as text.
int l_read_file(lua_State* L) {
    return guarded(L, [L] {
        const std::string name = text_arg(L, 1, "read_file");
        fs::path file;
        try {
            file = web::Loader::file_under(LuaCrystal::of(L).folder(), name);
        } catch (const web::TemplateNotFound&) {
            throw ValueError("the file '" + name + "' is not in the crystal's folder");
        }
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) throw ValueError("the crystal has no file '" + name + "'");
        if (fs::file_size(file, ec) > kMaxCrystalFile) throw ValueError("the file '" + name + "' is too large");
        push_text(L, read_file(file));
        return 1;
    });
}

// list([table]): the table (a new one when none is given), marked as a list so that it
// crosses as a JSON list also when it is empty.
int l_list(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        lua_settop(L, 0);
        lua_newtable(L);
    } else {
        luaL_checktype(L, 1, LUA_TTABLE);
        lua_settop(L, 1);
    }
    luaL_setmetatable(L, kListMeta);
    return 1;
}

int l_json_encode(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, json_dumps(to_json(L, 1)));
        return 1;
    });
}

int l_json_decode(lua_State* L) {
    return guarded(L, [L] {
        push_json(L, Json::parse(text_arg(L, 1, "json_decode")));
        return 1;
    });
}

Json& shared_of(lua_State* L) {
    Json* shared = link_of(L).services.shared;
    if (!shared) throw RuntimeError("the shared map is not available");
    if (!shared->is_object()) *shared = Json::object();
    return *shared;
}

int l_shared_get(lua_State* L) {
    return guarded(L, [L] {
        const Json& shared = shared_of(L);
        const auto it = shared.find(text_arg(L, 1, "shared_get"));
        it == shared.end() ? lua_pushnil(L) : push_json(L, *it);
        return 1;
    });
}

int l_shared_set(lua_State* L) {
    return guarded(L, [L] {
        const std::string key = text_arg(L, 1, "shared_set");
        shared_of(L)[key] = to_json(L, 2);
        return 0;
    });
}

// --- globals ---

int l_translate(lua_State* L) {
    return guarded(L, [L] {
        const std::string text = text_arg(L, 1, "_");
        BaseHandler* request = link_of(L).request;
        push_text(L, request ? request->tr(text) : text);
        return 1;
    });
}

int l_log_line(lua_State* L) {
    return guarded(L, [L] {
        LuaCrystal& crystal = LuaCrystal::of(L);
        crystal.log()->info("Crystal '{}': {}", crystal.full_name(), lua_tostring(L, -1));
        return 0;
    });
}

// quarvel.log(level, text): one line of the wallet's log at "debug", "info", "warning" or "error".
int l_log(lua_State* L) {
    return guarded(L, [L] {
        static const std::array<std::pair<const char*, spdlog::level::level_enum>, 4> levels{{
            {"debug", spdlog::level::debug},
            {"info", spdlog::level::info},
            {"warning", spdlog::level::warn},
            {"error", spdlog::level::err},
        }};
        const std::string level = text_arg(L, 1, "log");
        const auto it = std::find_if(levels.begin(), levels.end(), [&](const auto& l) { return level == l.first; });
        if (it == levels.end()) throw ValueError("log levels are debug, info, warning and error");
        LuaCrystal& crystal = LuaCrystal::of(L);
        crystal.log()->log(it->second, "Crystal '{}': {}", crystal.full_name(), text_arg(L, 2, "log"));
        return 0;
    });
}

// print(...): the values as tostring gives them, joined by tabs, as one line of the log.
int l_print(lua_State* L) {
    const int count = lua_gettop(L);
    luaL_Buffer line;
    luaL_buffinit(L, &line);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) luaL_addchar(&line, '\t');
        luaL_tolstring(L, i, nullptr);  // may run a __tostring of the crystal: no C++ object lives here
        luaL_addvalue(&line);
    }
    luaL_pushresult(&line);
    return l_log_line(L);
}

bool valid_module_name(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

// Pushes the compiled chunk of module `name` (argument 1) of the crystal's folder, or the
// error text; true on success.
bool load_module(lua_State* L) {
    LuaCrystal& crystal = LuaCrystal::of(L);
    LimitPause pause(crystal);
    try {
        const std::string name = text_arg(L, 1, "require");
        if (!valid_module_name(name)) throw ValueError("module '" + name + "' is not a module name of the crystal");
        std::string relative = name;
        std::replace(relative.begin(), relative.end(), '.', '/');
        relative += ".lua";
        const fs::path file = crystal.folder() / relative;
        if (!fs::is_regular_file(file)) throw ValueError("module '" + name + "' not found in the crystal");
        const std::string source = read_file(file);
        const std::string chunk = "@" + crystal.full_name() + "/" + relative;
        return luaL_loadbufferx(L, source.data(), source.size(), chunk.c_str(), "t") == LUA_OK;
    } catch (const std::exception& e) {
        lua_pushstring(L, e.what());
        return false;
    }
}

// require(name): a module of the crystal's own folder ("a.b" is a/b.lua), run once.
int l_require(lua_State* L) {
    lua_settop(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kModulesKey);
    lua_pushvalue(L, 1);
    if (lua_rawget(L, 2) != LUA_TNIL) return 1;
    lua_pop(L, 1);
    if (!load_module(L)) return lua_error(L);
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);  // the module's own code; its errors pass through
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushboolean(L, 1);
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -2);
    lua_rawset(L, 2);
    return 1;
}

// --- the request object ---

BaseHandler& request_of(lua_State* L) {
    BaseHandler* handler = request_at(L, 1);
    if (!handler) throw ValueError("a request method needs the request object (call it with ':')");
    return *handler;
}

app::Application& application_of(BaseHandler& handler) {
    return static_cast<app::Application&>(handler.application());
}

TemplateVars template_vars(lua_State* L, int index) {
    TemplateVars vars;
    if (lua_isnoneornil(L, index)) return vars;
    const Json map = to_json(L, index);
    if (!map.is_object()) throw ValueError("template variables must be a map");
    for (auto it = map.begin(); it != map.end(); ++it) vars.emplace_back(it.key(), it.value());
    return vars;
}

int r_render(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        handler.render(text_arg(L, 2, "render"), template_vars(L, 3));
        return 0;
    });
}

int r_render_string(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        push_text(L, handler.render_string(text_arg(L, 2, "render_string"), template_vars(L, 3)));
        return 1;
    });
}

int r_message(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        handler.message(text_arg(L, 2, "message"), text_arg(L, 3, "message"), opt_text_arg(L, 4, "message", "info"));
        return 0;
    });
}

int r_message_pop(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        handler.message_pop(text_arg(L, 2, "message_pop"), text_arg(L, 3, "message_pop"),
                            opt_text_arg(L, 4, "message_pop", "info"));
        return 0;
    });
}

int r_write(lua_State* L) {
    return guarded(L, [L] {
        request_of(L).write(text_arg(L, 2, "write"));
        return 0;
    });
}

// A path of this wallet: "/..." but not "//host" nor "/\host", which browsers read as another site.
bool local_path(const std::string& url) {
    return url.starts_with('/') && !url.starts_with("//") && !url.starts_with("/\\") &&
           url.find_first_of("\r\n") == std::string::npos;
}

int r_redirect(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        const std::string url = text_arg(L, 2, "redirect");
        if (!local_path(url)) throw ValueError("a crystal redirects only to pages of the wallet");
        handler.redirect(url);
        return 0;
    });
}

// Request headers a crystal does not read: they carry the session.
const std::set<std::string, std::less<>> kHiddenHeaders{"cookie", "authorization", "x-quarvel-token"};
// Response headers a crystal does not set: the session and the pages' protection.
const std::set<std::string, std::less<>> kGuardedHeaders{
    "set-cookie", "location", "content-length", "transfer-encoding", "connection",
    "content-security-policy", "content-security-policy-report-only", "x-frame-options",
    "x-content-type-options", "referrer-policy", "cross-origin-opener-policy",
    "cross-origin-embedder-policy", "cross-origin-resource-policy", "access-control-allow-origin",
    "access-control-allow-credentials", "access-control-allow-headers", "access-control-allow-methods"};

std::string header_name(lua_State* L, int index, const char* function) {
    std::string name = text_arg(L, index, function);
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
    if (!token) throw ValueError("'" + name + "' is not a header name");
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

int r_header(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        const std::string name = header_name(L, 2, "header");
        if (kHiddenHeaders.contains(name)) throw ValueError("the header '" + name + "' is not for crystals");
        if (handler.request().has_header(name))
            push_text(L, handler.request().get_header_value(name));
        else
            lua_pushvalue(L, 3);  // the default, or nil
        return 1;
    });
}

int r_set_header(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        const std::string name = header_name(L, 2, "set_header");
        const std::string value = text_arg(L, 3, "set_header");
        if (kGuardedHeaders.contains(name)) throw ValueError("the header '" + name + "' is the wallet's");
        if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
            throw ValueError("a header value is one line");
        handler.set_header(name, value);
        return 0;
    });
}

int r_set_status(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        const lua_Integer status = integer_arg(L, 2, "set_status", 200);
        if (status < 200 || status > 599 || (status >= 300 && status < 400))
            throw ValueError("a crystal's status is 200 to 299 or 400 to 599 (redirect for the others)");
        handler.set_status(static_cast<int>(status));
        return 0;
    });
}

int r_xsrf_form_html(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, request_of(L).xsrf_form_html());
        return 1;
    });
}

int r_xsrf_token(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, request_of(L).xsrf_token());
        return 1;
    });
}

int r_argument(lua_State* L) {
    return guarded(L, [L] {
        const auto value = request_of(L).argument(text_arg(L, 2, "argument"));
        if (value)
            push_text(L, *value);
        else
            lua_pushvalue(L, 3);  // the default, or nil
        return 1;
    });
}

int r_tr(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, request_of(L).tr(text_arg(L, 2, "tr")));
        return 1;
    });
}

int r_vars(lua_State* L) {
    return guarded(L, [L] {
        push_json(L, application_of(request_of(L)).quarvel_vars());
        return 1;
    });
}

// Entries of the page state that describe the wallet, its server and its protection: the
// wallet fills them and every page trusts them, so crystals only read them.
const std::set<std::string, std::less<>> kWalletVars{
    "address", "balance", "server", "server_status", "custom_api", "network_error", "network_message",
    "spend_type", "master_set", "wallet_locked", "crystals", "crystals_icons", "lang"};

int r_set_var(lua_State* L) {
    return guarded(L, [L] {
        BaseHandler& handler = request_of(L);
        const std::string key = text_arg(L, 2, "set_var");
        if (kWalletVars.contains(key)) throw ValueError("the page state's '" + key + "' is the wallet's");
        Json value = to_json(L, 3);
        application_of(handler).quarvel_vars()[key] = std::move(value);
        return 0;
    });
}

int r_uri(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, request_of(L).uri());
        return 1;
    });
}

int r_method(lua_State* L) {
    return guarded(L, [L] {
        push_text(L, request_of(L).method());
        return 1;
    });
}

int r_ro_mode(lua_State* L) {
    return guarded(L, [L] {
        lua_pushboolean(L, application_of(request_of(L)).ro_mode());
        return 1;
    });
}

// --- the manager object ---

CrystalManager& manager_of(lua_State* L) {
    if (!is_manager(L, 1)) throw ValueError("a manager method needs the manager object (call it with ':')");
    CrystalManager* manager = link_of(L).manager;
    if (!manager) throw RuntimeError("the crystal manager has closed");
    return *manager;
}

int m_execute_action_hook(lua_State* L) {
    return guarded(L, [L] {
        CrystalManager& manager = manager_of(L);
        const std::string hook = text_arg(L, 2, "execute_action_hook");
        HookObjects objects;
        const Json params = to_json(L, 3, objects);
        manager.execute_action_hook(hook, params, bool_arg(L, 4, false), objects);
        return 0;
    });
}

int m_execute_filter_hook(lua_State* L) {
    return guarded(L, [L] {
        CrystalManager& manager = manager_of(L);
        const std::string hook = text_arg(L, 2, "execute_filter_hook");
        HookObjects objects;
        const Json params = to_json(L, 3, objects);
        // the caller's own request object goes back into the map; no other can live on here
        int request_index = 0;
        if (objects.request_handler) {
            lua_pushliteral(L, "request_handler");
            lua_rawget(L, 3);
            request_index = lua_gettop(L);
        }
        const Json result = manager.execute_filter_hook(hook, params, bool_arg(L, 4, false), &objects);
        if (objects.request_handler && (!request_index || request_at(L, request_index) != objects.request_handler))
            objects.request_handler = nullptr;
        push_hook_params(L, result, objects, request_index);
        return 1;
    });
}

int names_of(lua_State* L, const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const auto& name : names) list.push_back(name);
    push_json(L, list);
    return 1;
}

int m_loaded_crystals(lua_State* L) {
    return guarded(L, [L] {
        std::vector<std::string> names;
        for (const auto& crystal : manager_of(L).get_loaded_crystals()) names.push_back(crystal.name);
        return names_of(L, names);
    });
}

int m_available_crystals(lua_State* L) {
    return guarded(L, [L] {
        std::vector<std::string> names;
        for (const auto& crystal : manager_of(L).available_crystals()) names.push_back(crystal.name);
        return names_of(L, names);
    });
}

void new_metatable(lua_State* L, const char* name, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    if (methods) {
        lua_newtable(L);
        luaL_setfuncs(L, methods, 0);
        lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
}

}  // namespace

BaseHandler* request_at(lua_State* L, int index) {
    auto* slot = static_cast<BaseHandler**>(luaL_testudata(L, index, kRequestMeta));
    if (!slot) return nullptr;
    if (!*slot) throw CrystalError("the request of this object has ended");
    return *slot;
}

bool is_manager(lua_State* L, int index) { return luaL_testudata(L, index, kManagerMeta) != nullptr; }

void push_manager(lua_State* L) {
    lua_newuserdatauv(L, 0, 0);
    luaL_setmetatable(L, kManagerMeta);
}

int open_library(lua_State* L) {
    static const luaL_Reg quarvel[] = {
        {"address", l_address},
        {"balance", l_balance},
        {"latest_transactions", l_latest_transactions},
        {"status", l_status},
        {"aliases_of", l_aliases_of},
        {"alias_exists", l_alias_exists},
        {"addresses", l_addresses},
        {"command", l_command},
        {"graph_colors", l_graph_colors},
        {"log", l_log},
        {"fee_for_tx", l_fee_for_tx},
        {"height_to_supply", l_height_to_supply},
        {"create_qvl_url", l_create_qvl_url},
        {"read_url", l_read_url},
        {"valid_address", l_valid_address},
        {"escape", l_escape},
        {"list", l_list},
        {"read_file", l_read_file},
        {"json_encode", l_json_encode},
        {"json_decode", l_json_decode},
        {"shared_get", l_shared_get},
        {"shared_set", l_shared_set},
        {nullptr, nullptr},
    };
    static const luaL_Reg request[] = {
        {"render", r_render},
        {"render_string", r_render_string},
        {"message", r_message},
        {"message_pop", r_message_pop},
        {"write", r_write},
        {"redirect", r_redirect},
        {"argument", r_argument},
        {"tr", r_tr},
        {"vars", r_vars},
        {"uri", r_uri},
        {"method", r_method},
        {"ro_mode", r_ro_mode},
        {"set_var", r_set_var},
        {"header", r_header},
        {"set_header", r_set_header},
        {"set_status", r_set_status},
        {"xsrf_form_html", r_xsrf_form_html},
        {"xsrf_token", r_xsrf_token},
        {nullptr, nullptr},
    };
    static const luaL_Reg manager[] = {
        {"execute_action_hook", m_execute_action_hook},
        {"execute_filter_hook", m_execute_filter_hook},
        {"loaded_crystals", m_loaded_crystals},
        {"available_crystals", m_available_crystals},
        {nullptr, nullptr},
    };
    new_metatable(L, kListMeta, nullptr);
    new_metatable(L, kRequestMeta, request);
    new_metatable(L, kManagerMeta, manager);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kModulesKey);

    luaL_newlib(L, quarvel);
    push_null(L);
    lua_setfield(L, -2, "null");
    const std::string& name = LuaCrystal::of(L).full_name();
    lua_pushlstring(L, name.data(), name.size());
    lua_setfield(L, -2, "crystal");
    lua_setglobal(L, "quarvel");
    lua_register(L, "require", l_require);
    lua_register(L, "print", l_print);
    lua_register(L, "_", l_translate);
    return 0;
}

}  // namespace qv::crystal_lua
