#pragma once
// The crystal manager: finds the crystals (the wallet's plug-ins) in the crystals folder,
// remembers which are active in "crystals.json", loads and unloads their main modules,
// turns their page handler classes into routes, and calls their hooks: "action" hooks
// that only act and "filter" hooks that pass a map through every crystal in turn.
//
// A crystal is a folder <priority>_<name> (the short name is the piece after the first
// underscore, up to the next one) holding the main module "main.lua", and optionally
// "about.json" (its description), "static/" (files served at /crystal/<name>/static/)
// and templates. Crystals are ordered by folder name compared as plain text.
//
// The main module runs in a sandbox of its own (see crystals_lua.h). Its globals are the
// module: action_<hook>(params), filter_<hook>(map) -> map, and the page handler class
// <Name>Handler (a table with get/post; a member `static` asks for the static route).
//
// Used only from the thread that builds the application and then from the web server's
// page thread, one request at a time; it holds no lock.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/crystals_lua.h"
#include "web/webapp.h"

namespace spdlog {
class logger;
}

namespace qv {

inline constexpr const char* kCrystalMainModule = "main";
inline constexpr const char* kCrystalModuleExtension = ".lua";
inline constexpr const char* kCrystalStateFile = "crystals.json";

// A crystal found in the folder.
struct AvailableCrystal {
    std::string name;            // full name
    std::filesystem::path info;  // the main module file
    Json about;                  // the description object
};

// A loaded (active) crystal.
struct LoadedCrystal {
    std::string name;
    std::filesystem::path info;
    std::shared_ptr<LuaCrystal> module;
    Json icon;  // the description's icon, or false
};

// A page route (handler set) or a static route (folder set) of a crystal.
struct CrystalRoute {
    std::string pattern;
    web::HandlerFactory handler;
    std::filesystem::path folder;
    // The route's handler name as the crystals page compares them: the lower-cased class
    // name without "Handler", or "staticfile".
    std::string handler_name;
};

struct CrystalManagerSettings {
    std::shared_ptr<spdlog::logger> app_log;  // none: the default logger
    std::string main_module = kCrystalMainModule;
    std::filesystem::path crystal_folder;  // empty: "crystals" in the base folder
    std::filesystem::path state_file;      // empty: "crystals.json" in the private folder
    bool verbose = true;
    CrystalLimits limits;
    CrystalServices services;  // its log is the manager's logger
};

// The short name of a full name; ValueError when it has none ("10abc", "10_").
std::string crystal_short_name(const std::string& full_name);
// The page handler class of a short name: "myCrystal" gives "MycrystalHandler".
std::string crystal_handler_class(const std::string& short_name);

class CrystalManager {
public:
    // Scans the folder; with `init`, loads the active crystals and fires "init".
    explicit CrystalManager(CrystalManagerSettings settings = {}, bool init = false);
    ~CrystalManager();
    CrystalManager(const CrystalManager&) = delete;
    CrystalManager& operator=(const CrystalManager&) = delete;

    // Full name to active, from the state file; empty when it is missing or unusable.
    Json get_active() const;
    // Writes the state file: every available crystal, true when loaded. Failures are ignored.
    void _save_active() const;
    // Loads the crystals marked active, in folder order, and fires "init" with the manager.
    void init();

    // A fresh scan of the folder (the crystals found at construction stay as they were).
    std::vector<AvailableCrystal> get_available_crystals() const;
    const std::vector<AvailableCrystal>& available_crystals() const { return available_crystals_; }
    // A copy of the loaded crystals, in load order.
    std::vector<LoadedCrystal> get_loaded_crystals() const { return loaded_crystals_; }

    // Applies wanted states (in the map's order): loads and runs action_init of the ones
    // switched on, unloads the ones switched off, writes the state file. The full names
    // that were newly loaded. ValueError "Cannot locate crystal '{}'" for a name not found
    // at construction (the state file is then not written).
    std::vector<std::string> load_crystals(const Json& wanted);
    // ValueError "Cannot locate crystal '{}'" when not found at construction.
    void load_crystal(const std::string& full_name);
    void _unload_crystal(const std::string& full_name);
    // "" unloads every crystal; a name that is not loaded is ignored.
    void unload_crystal(const std::string& full_name = "");

    // The routes of one loaded crystal, for a crystal switched on while the wallet runs:
    // its static route too, so that its page has its scripts and styles at once.
    std::vector<CrystalRoute> get_handler(const std::string& full_name);
    // Static and page routes of every loaded crystal, in load order.
    std::vector<CrystalRoute> get_handlers();

    void execute_action_hook(const std::string& hook, const Json& hook_params = nullptr, bool first_only = false,
                             const HookObjects& objects = {});
    // The map after every filter; `objects` go in under their keys and come back out.
    Json execute_filter_hook(const std::string& hook, const Json& hook_params, bool first_only = false,
                             HookObjects* objects = nullptr);

    const std::filesystem::path& crystal_folder() const { return crystal_folder_; }
    const std::shared_ptr<spdlog::logger>& app_log() const { return app_log_; }

private:
    const LoadedCrystal* find_loaded(const std::string& full_name) const;
    // The static route (when the class asks for it) and then the page route.
    std::vector<CrystalRoute> routes_of(const LoadedCrystal& crystal);
    void run_action(const LoadedCrystal& crystal, const std::string& function, const std::optional<Json>& params,
                    const HookObjects& objects);

    std::shared_ptr<spdlog::logger> app_log_;
    std::string main_module_;
    std::filesystem::path crystal_folder_;
    std::filesystem::path state_file_;
    bool verbose_;
    CrystalLimits limits_;
    std::shared_ptr<CrystalLink> link_;
    std::vector<AvailableCrystal> available_crystals_;
    std::vector<LoadedCrystal> loaded_crystals_;
    int hook_depth_ = 0;
};

}  // namespace qv
