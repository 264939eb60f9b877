#pragma once
// The glue between the crystals' Lua states and the wallet, shared by crystals_lua.cpp and
// crystals_lua_api.cpp.
//
// Lua reports errors with longjmp, which must never cross a C++ frame that owns an object
// with a destructor. So every library function does its C++ work inside `guarded`: it
// reads arguments without raising, turns a C++ exception into a Lua error only after that
// work has ended, and the allocation limit is paused while the wallet's code pushes
// values (so a push cannot fail). Table access is raw throughout: no metamethod, hence no
// crystal code, runs in the middle of C++ code.
#include <exception>
#include <optional>
#include <string>

#include <lua.hpp>

#include "modules/crystals_lua.h"

namespace qv::crystal_lua {

// Registry names of the metatables of the marked lists and of the two object kinds.
inline constexpr const char* kListMeta = "quarvel.list";
inline constexpr const char* kRequestMeta = "quarvel.request";
inline constexpr const char* kManagerMeta = "quarvel.manager";
// Nesting depth of converted values (also stops cycles).
inline constexpr int kMaxDepth = 64;

// `quarvel.null`: a JSON null inside a table.
void push_null(lua_State* L);

// JSON as a Lua value: null is nil at the top and quarvel.null inside tables.
void push_json(lua_State* L, const Json& value);
// The Lua value at `index` as JSON; CrystalError for what is not data (functions, other
// userdata, tables nested too deeply or in a cycle, keys that are neither texts nor numbers).
Json to_json(lua_State* L, int index);
// As to_json; the request handler and manager objects under their keys of a top-level map
// go to `objects` instead of the JSON.
Json to_json(lua_State* L, int index, HookObjects& objects);
// A hook's parameters: the data with the objects laid in under their keys; the request
// object, when there is one, is the value at `request_index` (see RequestSlot).
void push_hook_params(lua_State* L, const Json& data, const HookObjects& objects, int request_index);

// Opens the `quarvel` library, `require`, `print` and `_` in the state's globals, and the
// metatables of the request and manager objects.
int open_library(lua_State* L);

// Pauses the allocation limit for the lifetime of the object.
class LimitPause {
public:
    explicit LimitPause(LuaCrystal& crystal) : crystal_(crystal), was_(crystal.limit_enforced()) {
        crystal_.set_limit_enforced(false);
    }
    ~LimitPause() { crystal_.set_limit_enforced(was_); }
    LimitPause(const LimitPause&) = delete;
    LimitPause& operator=(const LimitPause&) = delete;

private:
    LuaCrystal& crystal_;
    bool was_;
};

// Restores the stack top when C++ code leaves, by return or by exception.
class StackGuard {
public:
    explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~StackGuard() { lua_settop(L_, top_); }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;

private:
    lua_State* L_;
    int top_;
};

// A request object for one call into a state: the constructor pushes it (nothing when
// `handler` is null), and it is dead (every later use fails) once the slot goes, even when
// the crystal kept it somewhere.
class RequestSlot {
public:
    RequestSlot(lua_State* L, BaseHandler* handler);
    ~RequestSlot();
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;

    // Stack index of the object; 0 when there is none.
    int index() const { return index_; }

private:
    lua_State* L_;
    BaseHandler** slot_ = nullptr;
    int ref_ = LUA_NOREF;
    int index_ = 0;
};

// The handler of a request object at `index`: nullptr when the value is no request
// object; CrystalError when its request has ended.
BaseHandler* request_at(lua_State* L, int index);
bool is_manager(lua_State* L, int index);
void push_manager(lua_State* L);

// The text of the error value on top of the stack.
std::string error_text(lua_State* L, int index);

// Runs the C++ work of a library function; see the top of this file. `body` returns the
// number of results it pushed.
template <class Body>
int guarded(lua_State* L, Body&& body) noexcept {
    LuaCrystal& crystal = LuaCrystal::of(L);
    bool failed = false;
    int results = 0;
    {
        LimitPause pause(crystal);
        try {
            results = body();
        } catch (const std::exception& e) {
            lua_pushstring(L, e.what());
            failed = true;
        }
    }
    if (failed) return lua_error(L);
    if (crystal.limit_enforced() && crystal.over_memory_limit()) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        if (crystal.over_memory_limit()) return luaL_error(L, "not enough memory");
    }
    return results;
}

}  // namespace qv::crystal_lua
