#include "modules/crystals_lua.h"

#include <cstdlib>
#include <map>

#include <spdlog/spdlog.h>

#include "common/files.h"
#include "modules/crystals_lua_internal.h"

namespace qv {
namespace fs = std::filesystem;

namespace crystal_lua {

namespace {

// The address that stands for quarvel.null.
const char kNull = 0;

bool is_list_table(lua_State* L, int index) {
    if (!lua_getmetatable(L, index)) return false;
    luaL_getmetatable(L, kListMeta);
    const bool marked = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return marked;
}

void check_stack(lua_State* L, int slots) {
    if (!lua_checkstack(L, slots)) throw CrystalError("value nested too deeply");
}

void push_json_at(lua_State* L, const Json& value, int depth, bool top) {
    if (depth > kMaxDepth) throw CrystalError("value nested too deeply");
    check_stack(L, 3);
    switch (value.type()) {
        case Json::value_t::null:
            top ? lua_pushnil(L) : push_null(L);
            break;
        case Json::value_t::boolean:
            lua_pushboolean(L, value.get<bool>());
            break;
        case Json::value_t::number_integer:
            lua_pushinteger(L, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(LUA_MAXINTEGER))
                lua_pushinteger(L, static_cast<lua_Integer>(n));
            else
                lua_pushnumber(L, static_cast<lua_Number>(n));
            break;
        }
        case Json::value_t::number_float:
            lua_pushnumber(L, value.get<double>());
            break;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            lua_pushlstring(L, text.data(), text.size());
            break;
        }
        case Json::value_t::array: {
            lua_createtable(L, static_cast<int>(value.size()), 0);
            lua_Integer i = 1;
            for (const auto& item : value) {
                push_json_at(L, item, depth + 1, false);
                lua_rawseti(L, -2, i++);
            }
            luaL_setmetatable(L, kListMeta);
            break;
        }
        case Json::value_t::object:
            lua_createtable(L, 0, static_cast<int>(value.size()));
            for (auto it = value.begin(); it != value.end(); ++it) {
                lua_pushlstring(L, it.key().data(), it.key().size());
                push_json_at(L, it.value(), depth + 1, false);
                lua_rawset(L, -3);
            }
            break;
        default:  // binary and discarded values do not occur in the wallet's JSON
            lua_pushnil(L);
    }
}

Json value_to_json(lua_State* L, int index, int depth, HookObjects* objects);

std::string key_text(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return std::string(text, size);
    }
    if (type != LUA_TNUMBER) throw CrystalError(std::string("a table key is a ") + lua_typename(L, type));
    lua_pushvalue(L, index);  // lua_tolstring changes a number in place: never the key lua_next needs
    const std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

// The length of a table that is a sequence 1..n, else nullopt.
std::optional<lua_Integer> sequence_length(lua_State* L, int index) {
    lua_Integer count = 0;
    bool integers = true;
    lua_Integer largest = 0;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        ++count;
        if (lua_isinteger(L, -2)) {
            const lua_Integer k = lua_tointeger(L, -2);
            if (k < 1) integers = false;
            if (k > largest) largest = k;
        } else {
            integers = false;
        }
        lua_pop(L, 1);
    }
    if (count == 0) return is_list_table(L, index) ? std::optional<lua_Integer>(0) : std::nullopt;
    if (integers && largest == count) return count;
    return std::nullopt;
}

// The object under a fixed key of a hook map, taken into `objects`; false for plain data.
bool take_object(lua_State* L, const std::string& key, HookObjects& objects) {
    if (key == "request_handler") {
        if (BaseHandler* handler = request_at(L, -1)) {
            objects.request_handler = handler;
            return true;
        }
    } else if (key == "manager" && is_manager(L, -1)) {
        objects.manager = true;
        return true;
    }
    return false;
}

Json table_to_json(lua_State* L, int index, int depth, HookObjects* objects) {
    if (depth > kMaxDepth) throw CrystalError("value nested too deeply, or a table that holds itself");
    check_stack(L, 4);
    if (const auto length = sequence_length(L, index)) {
        Json list = Json::array();
        for (lua_Integer i = 1; i <= *length; ++i) {
            lua_rawgeti(L, index, i);
            list.push_back(value_to_json(L, lua_gettop(L), depth + 1, nullptr));
            lua_pop(L, 1);
        }
        return list;
    }
    std::map<std::string, Json> sorted;  // a table has no order: keys come out sorted
    lua_pushnil(L);
    while (lua_next(L, index)) {
        const std::string key = key_text(L, -2);
        if (!objects || !take_object(L, key, *objects))
            sorted[key] = value_to_json(L, lua_gettop(L), depth + 1, nullptr);
        lua_pop(L, 1);
    }
    Json map = Json::object();
    for (auto& [key, value] : sorted) map[key] = std::move(value);
    return map;
}

Json value_to_json(lua_State* L, int index, int depth, HookObjects* objects) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return nullptr;
        case LUA_TBOOLEAN:
            return static_cast<bool>(lua_toboolean(L, index));
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) return static_cast<std::int64_t>(lua_tointeger(L, index));
            return static_cast<double>(lua_tonumber(L, index));
        case LUA_TSTRING: {
            std::size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            return std::string(text, size);
        }
        case LUA_TLIGHTUSERDATA:
            if (lua_touserdata(L, index) == &kNull) return nullptr;
            break;
        case LUA_TTABLE:
            return table_to_json(L, index, depth, objects);
        default:
            break;
    }
    throw CrystalError(std::string("a ") + luaL_typename(L, index) + " value cannot be passed on");
}

}  // namespace

void push_null(lua_State* L) { lua_pushlightuserdata(L, const_cast<char*>(&kNull)); }

void push_json(lua_State* L, const Json& value) { push_json_at(L, value, 0, true); }

Json to_json(lua_State* L, int index) { return value_to_json(L, lua_absindex(L, index), 0, nullptr); }

Json to_json(lua_State* L, int index, HookObjects& objects) {
    objects = {};
    return value_to_json(L, lua_absindex(L, index), 0, &objects);
}

void push_hook_params(lua_State* L, const Json& data, const HookObjects& objects, int request_index) {
    const bool with_objects = objects.manager || (objects.request_handler && request_index);
    push_json(L, with_objects && data.is_null() ? Json::object() : data);
    if (!with_objects || !lua_istable(L, -1)) return;
    if (objects.request_handler && request_index) {
        lua_pushvalue(L, request_index);
        lua_setfield(L, -2, "request_handler");
    }
    if (objects.manager) {
        push_manager(L);
        lua_setfield(L, -2, "manager");
    }
}

std::string error_text(lua_State* L, int index) {
    if (const char* text = lua_tostring(L, index)) return text;
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

RequestSlot::RequestSlot(lua_State* L, BaseHandler* handler) : L_(L) {
    if (!handler) return;
    slot_ = static_cast<BaseHandler**>(lua_newuserdatauv(L, sizeof(BaseHandler*), 0));
    *slot_ = handler;
    luaL_setmetatable(L, kRequestMeta);
    index_ = lua_gettop(L);
    lua_pushvalue(L, -1);
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);  // keeps the block alive until it is cleared
}

RequestSlot::~RequestSlot() {
    if (!slot_) return;
    *slot_ = nullptr;
    luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
}

}  // namespace crystal_lua

using namespace crystal_lua;

namespace {

// Instructions between two looks at the budget.
constexpr int kHookInterval = 1000;

void count_hook(lua_State* L, lua_Debug*) {
    if (!LuaCrystal::of(L).spend(static_cast<std::uint64_t>(lua_gethookcount(L)))) return;
    // from now on every instruction fails, so code that catches the error cannot go on
    lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
    luaL_where(L, 0);
    lua_pushliteral(L, "the crystal ran too long");
    lua_concat(L, 2);
    lua_error(L);
}

void open(lua_State* L, const char* name, lua_CFunction function) {
    luaL_requiref(L, name, function, 1);
    lua_pop(L, 1);
}

// Runs protected: the standard libraries that crystals get, and the wallet's own.
int open_sandbox_libraries(lua_State* L) {
    open(L, LUA_GNAME, luaopen_base);
    open(L, LUA_TABLIBNAME, luaopen_table);
    open(L, LUA_STRLIBNAME, luaopen_string);
    open(L, LUA_MATHLIBNAME, luaopen_math);
    open(L, LUA_UTF8LIBNAME, luaopen_utf8);
    open(L, LUA_COLIBNAME, luaopen_coroutine);
    // only the clock and calendar functions of os
    luaopen_os(L);
    lua_createtable(L, 0, 4);
    for (const char* name : {"time", "date", "clock", "difftime"}) {
        lua_getfield(L, -2, name);
        lua_setfield(L, -2, name);
    }
    lua_setglobal(L, "os");
    lua_pop(L, 1);
    for (const char* name : {"load", "loadfile", "dofile", "collectgarbage", "warn"}) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    return open_library(L);
}

}  // namespace

LuaCrystal& LuaCrystal::of(lua_State* L) { return **static_cast<LuaCrystal**>(lua_getextraspace(L)); }

LuaCrystal::LuaCrystal(std::string full_name, fs::path folder, const fs::path& main_file, CrystalLimits limits,
                       std::shared_ptr<CrystalLink> link)
    : full_name_(std::move(full_name)), folder_(std::move(folder)), limits_(limits), link_(std::move(link)) {
    L_ = lua_newstate(&LuaCrystal::allocate, this);
    if (!L_) throw CrystalError("not enough memory");
    *static_cast<LuaCrystal**>(lua_getextraspace(L_)) = this;
    try {
        open_sandbox();
        const std::string source = read_file(main_file);
        const std::string chunk = "@" + full_name_ + "/" + main_file.filename().string();
        if (luaL_loadbufferx(L_, source.data(), source.size(), chunk.c_str(), "t") != LUA_OK) {
            const std::string message = error_text(L_, -1);
            lua_pop(L_, 1);
            throw CrystalError(message);
        }
        call(0, 0);
    } catch (...) {
        lua_close(L_);
        throw;
    }
}

LuaCrystal::~LuaCrystal() {
    executed_ = 0;  // finalizers that run now get a budget of their own
    lua_close(L_);
}

void* LuaCrystal::allocate(void* self, void* block, std::size_t old_size, std::size_t new_size) {
    auto& crystal = *static_cast<LuaCrystal*>(self);
    if (!block) old_size = 0;  // then old_size names the kind of object, not a size
    if (new_size == 0) {
        std::free(block);
        crystal.used_ -= old_size;
        return nullptr;
    }
    if (new_size > old_size && crystal.enforce_limit_ && crystal.used_ + (new_size - old_size) > crystal.limits_.memory_bytes)
        return nullptr;
    void* moved = std::realloc(block, new_size);
    if (moved) crystal.used_ = crystal.used_ - old_size + new_size;
    return moved;
}

void LuaCrystal::open_sandbox() {
    lua_pushcfunction(L_, open_sandbox_libraries);
    if (lua_pcall(L_, 0, 0, 0) != LUA_OK) {
        const std::string message = error_text(L_, -1);
        lua_pop(L_, 1);
        throw CrystalError(message);
    }
}

bool LuaCrystal::spend(std::uint64_t instructions) {
    executed_ += instructions;
    return executed_ > limits_.instructions;
}

void LuaCrystal::count_query() {
    if (++queries_ > limits_.queries) throw CrystalError("the crystal asked the wallet server too often");
}

std::shared_ptr<spdlog::logger> LuaCrystal::log() const {
    return link_->services.log ? link_->services.log : spdlog::default_logger();
}

void LuaCrystal::call(int nargs, int nresults) {
    if (depth_ == 0) {
        executed_ = 0;
        queries_ = 0;
        lua_sethook(L_, count_hook, LUA_MASKCOUNT, kHookInterval);
    }
    ++depth_;
    const bool was = enforce_limit_;
    enforce_limit_ = true;
    const int status = lua_pcall(L_, nargs, nresults, 0);
    enforce_limit_ = was;
    --depth_;
    if (status != LUA_OK) {
        const std::string message = error_text(L_, -1);
        lua_pop(L_, 1);
        throw CrystalError(message);
    }
}

bool LuaCrystal::has_function(const std::string& name) {
    StackGuard guard(L_);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushlstring(L_, name.data(), name.size());
    return lua_rawget(L_, -2) == LUA_TFUNCTION;
}

namespace {

// The request whose language the crystal's `_` speaks while a call runs.
class RequestScope {
public:
    RequestScope(CrystalLink& link, BaseHandler* request) : link_(link), previous_(link.request) {
        if (request) link_.request = request;
    }
    ~RequestScope() { link_.request = previous_; }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    CrystalLink& link_;
    BaseHandler* previous_;
};

void push_function(lua_State* L, const std::string& name) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) throw CrystalError("'" + name + "' is not a function");
}

}  // namespace

void LuaCrystal::call_action(const std::string& function, const std::optional<Json>& params,
                             const HookObjects& objects) {
    StackGuard guard(L_);
    RequestSlot request(L_, objects.request_handler);
    RequestScope scope(*link_, objects.request_handler);
    push_function(L_, function);
    if (!params) return call(0, 0);
    push_hook_params(L_, *params, objects, request.index());
    call(1, 0);
}

FilterResult LuaCrystal::call_filter(const std::string& function, const Json& params, const HookObjects& objects,
                                     const std::vector<std::string>& keys) {
    StackGuard guard(L_);
    RequestSlot request(L_, objects.request_handler);
    RequestScope scope(*link_, objects.request_handler);
    push_function(L_, function);
    push_hook_params(L_, params, objects, request.index());
    call(1, 1);
    FilterResult result;
    const bool is_map = lua_istable(L_, -1);
    for (const auto& key : keys) {
        bool present = false;
        if (is_map) {
            lua_pushlstring(L_, key.data(), key.size());
            present = lua_rawget(L_, -2) != LUA_TNIL;
            lua_pop(L_, 1);
        }
        if (!present) {
            result.missing_key = key;
            break;
        }
    }
    result.map = to_json(L_, -1, result.objects);
    return result;
}

bool LuaCrystal::push_class(const std::string& name) {
    lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushlstring(L_, name.data(), name.size());
    lua_rawget(L_, -2);
    lua_remove(L_, -2);
    if (lua_istable(L_, -1)) return true;
    lua_pop(L_, 1);
    return false;
}

bool LuaCrystal::has_class(const std::string& name) {
    StackGuard guard(L_);
    return push_class(name);
}

bool LuaCrystal::class_has_member(const std::string& name, const std::string& member) {
    StackGuard guard(L_);
    if (!push_class(name)) return false;
    lua_pushlstring(L_, member.data(), member.size());
    return lua_rawget(L_, -2) != LUA_TNIL;
}

std::optional<std::string> LuaCrystal::class_text(const std::string& name, const std::string& member) {
    StackGuard guard(L_);
    if (!push_class(name)) return std::nullopt;
    lua_pushlstring(L_, member.data(), member.size());
    if (lua_rawget(L_, -2) != LUA_TSTRING) return std::nullopt;
    std::size_t size = 0;
    const char* text = lua_tolstring(L_, -1, &size);
    return std::string(text, size);
}

bool LuaCrystal::handle_request(BaseHandler& handler, const std::string& class_name, const std::string& method,
                                const std::string& path) {
    StackGuard guard(L_);
    if (!push_class(class_name)) return false;
    lua_pushlstring(L_, method.data(), method.size());
    if (lua_rawget(L_, -2) != LUA_TFUNCTION) return false;
    RequestSlot request(L_, &handler);
    RequestScope scope(*link_, &handler);
    lua_pushvalue(L_, -2);  // the function above the request object
    lua_pushvalue(L_, request.index());
    lua_pushlstring(L_, path.data(), path.size());
    call(2, 0);
    return true;
}

}  // namespace qv
