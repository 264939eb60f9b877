#pragma once
// One loaded crystal: its main module run in a Lua 5.4 state of its own.
//
// The sandbox. Every load gets a fresh state that holds only the base functions (without
// load, loadfile, dofile, collectgarbage and warn) and the string, table, math, utf8 and
// coroutine libraries, plus os.time/date/clock/difftime. There is no io, no package, no
// debug, no os.execute and no way to run precompiled chunks: crystal code reaches the
// wallet only through the `quarvel` library (read-only queries, payment URLs, JSON, the
// page of the request), never keys, passwords, other files or processes. `require` and
// `quarvel.read_file` read files of the crystal's own folder only. Each state has a
// memory limit, and every call from the wallet into it has an instruction budget and a
// number of wallet-server questions, so a runaway crystal fails with an error instead of
// holding the wallet.
//
// Values cross the boundary as JSON: maps and lists become tables (lists carry a marker
// metatable, so an empty list stays a list), null inside a table is `quarvel.null`. Two
// objects that are not data travel under fixed keys of a hook's parameter map: the page
// handler of the request ("request_handler") and the crystal manager ("manager").
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

struct lua_State;

namespace spdlog {
class logger;
}

namespace qv {

class BaseHandler;
class CrystalManager;
class QuarvelClient;

using Json = nlohmann::ordered_json;

// A failure of a crystal's code (or of a value it handed over); the text says what and where.
class CrystalError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

struct CrystalLimits {
    std::size_t memory_bytes = std::size_t{64} << 20;
    // Lua instructions of one call from the wallet into a crystal (its hooks and pages).
    std::uint64_t instructions = 200'000'000;
    // Questions to the wallet server in one call: each may wait for the network, which
    // the instruction count does not see.
    int queries = 50;
};

// What crystal code may reach outside its state. Any member may be missing (tests); the
// library functions that need it then fail with an error.
struct CrystalServices {
    QuarvelClient* client = nullptr;
    Json* shared = nullptr;  // the application-wide map that crystals share
    std::shared_ptr<spdlog::logger> log;
};

// Shared by the manager and every state it made. The manager clears it when it goes, so a
// state that outlives it (a page route keeps its crystal) finds nothing to reach.
struct CrystalLink {
    CrystalManager* manager = nullptr;
    CrystalServices services;
    BaseHandler* request = nullptr;  // the page being answered, for translations
};

// The objects of a hook's parameter map that are not data.
struct HookObjects {
    BaseHandler* request_handler = nullptr;
    bool manager = false;
};

// What a filter function gave back.
struct FilterResult {
    Json map;
    HookObjects objects;
    std::optional<std::string> missing_key;  // the first key of the input it lacks
};

class LuaCrystal {
public:
    // Runs the main module; CrystalError with the module's error text when that fails.
    LuaCrystal(std::string full_name, std::filesystem::path folder, const std::filesystem::path& main_file,
               CrystalLimits limits, std::shared_ptr<CrystalLink> link);
    ~LuaCrystal();
    LuaCrystal(const LuaCrystal&) = delete;
    LuaCrystal& operator=(const LuaCrystal&) = delete;

    const std::string& full_name() const { return full_name_; }
    const std::filesystem::path& folder() const { return folder_; }
    CrystalLink& link() { return *link_; }

    bool has_function(const std::string& name);
    // Calls a global function with `params` as its one argument, or with none.
    void call_action(const std::string& function, const std::optional<Json>& params, const HookObjects& objects = {});
    // Calls a filter with the map; `keys` are the keys whose presence is checked.
    FilterResult call_filter(const std::string& function, const Json& params, const HookObjects& objects,
                             const std::vector<std::string>& keys);

    // The page handler class `name`: whether it exists, has a member, and a text member.
    bool has_class(const std::string& name);
    bool class_has_member(const std::string& name, const std::string& member);
    std::optional<std::string> class_text(const std::string& name, const std::string& member);
    // Runs method `method` ("get", "post") of the class for a request; false when the class
    // has no such method.
    bool handle_request(BaseHandler& handler, const std::string& class_name, const std::string& method,
                        const std::string& path);

    // --- for the library functions of the state ---
    static LuaCrystal& of(lua_State* L);
    // The allocation limit holds only while crystal code runs, never while the wallet's
    // own code pushes values: so a Lua error can never unwind through C++ frames.
    bool limit_enforced() const { return enforce_limit_; }
    void set_limit_enforced(bool on) { enforce_limit_ = on; }
    bool over_memory_limit() const { return used_ > limits_.memory_bytes; }
    // Counts executed instructions; true once the call's budget is spent.
    bool spend(std::uint64_t instructions);
    // Counts one question to the wallet server; CrystalError once the call has used its share.
    void count_query();
    std::shared_ptr<spdlog::logger> log() const;

private:
    static void* allocate(void* self, void* block, std::size_t old_size, std::size_t new_size);
    void open_sandbox();
    // Runs the function below its `nargs` arguments on the stack; CrystalError on failure.
    void call(int nargs, int nresults);
    // Pushes the global table member `name` of the class table; false (nothing pushed)
    // when there is no such table.
    bool push_class(const std::string& name);

    std::string full_name_;
    std::filesystem::path folder_;
    CrystalLimits limits_;
    std::shared_ptr<CrystalLink> link_;
    std::size_t used_ = 0;
    bool enforce_limit_ = false;
    std::uint64_t executed_ = 0;
    int queries_ = 0;
    int depth_ = 0;
    lua_State* L_ = nullptr;
};

}  // namespace qv
