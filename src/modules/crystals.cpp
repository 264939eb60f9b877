#include "modules/crystals.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include <spdlog/spdlog.h>

#include "common/files.h"
#include "common/json.h"
#include "modules/crystals_handler.h"
#include "modules/helpers_paths.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Crystals that fire hooks from their hooks may nest this deep.
constexpr int kMaxHookDepth = 8;

Json default_about() {
    return Json{{"author", "N/A"}, {"description", "N/A"}, {"email", "N/A"},
                {"version", "N/A"}, {"date", "N/A"},        {"url", "N/A"}};
}

std::string regex_escape(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{}/-)";
    std::string escaped;
    for (const char c : text) {
        if (special.find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Counts the hooks under way, so that crystals that fire hooks cannot recurse for ever.
class HookDepth {
public:
    explicit HookDepth(int& depth) : depth_(depth) {
        if (depth_ >= kMaxHookDepth) throw CrystalError("hooks nested too deeply");
        ++depth_;
    }
    ~HookDepth() { --depth_; }
    HookDepth(const HookDepth&) = delete;
    HookDepth& operator=(const HookDepth&) = delete;

private:
    int& depth_;
};

std::vector<std::string> keys_of(const Json& map, const HookObjects& objects) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    if (objects.request_handler) keys.emplace_back("request_handler");
    if (objects.manager) keys.emplace_back("manager");
    return keys;
}

}  // namespace

std::string crystal_short_name(const std::string& full_name) {
    const auto first = full_name.find('_');
    if (first == std::string::npos) throw ValueError("the name '" + full_name + "' has no underscore");
    const std::string short_name = full_name.substr(first + 1, full_name.find('_', first + 1) - first - 1);
    if (short_name.empty()) throw ValueError("the name '" + full_name + "' has no short name");
    return short_name;
}

std::string crystal_handler_class(const std::string& short_name) {
    std::string name = lower(short_name);
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name + "Handler";
}

CrystalManager::CrystalManager(CrystalManagerSettings settings, bool init)
    : app_log_(settings.app_log ? settings.app_log : spdlog::default_logger()),
      main_module_(std::move(settings.main_module)),
      crystal_folder_(settings.crystal_folder.empty() ? base_path() / "crystals" : settings.crystal_folder),
      state_file_(settings.state_file.empty() ? get_private_dir() / kCrystalStateFile : settings.state_file),
      verbose_(settings.verbose),
      limits_(settings.limits),
      link_(std::make_shared<CrystalLink>()) {
    link_->manager = this;
    link_->services = std::move(settings.services);
    link_->services.log = app_log_;
    available_crystals_ = get_available_crystals();
    if (verbose_) {
        std::string names;
        for (const auto& crystal : available_crystals_) names += (names.empty() ? "" : ", ") + crystal.name;
        app_log_->info("Available crystals: {}", names);
    }
    if (init) this->init();
}

CrystalManager::~CrystalManager() { *link_ = CrystalLink{}; }

Json CrystalManager::get_active() const {
    std::error_code ec;
    if (!fs::exists(state_file_, ec)) return Json::object();
    try {
        Json active = Json::parse(read_file(state_file_));
        return active.is_object() ? active : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

void CrystalManager::_save_active() const {
    Json active = Json::object();
    for (const auto& crystal : available_crystals_) active[crystal.name] = find_loaded(crystal.name) != nullptr;
    try {
        write_file_atomic(state_file_, json_dumps(active));
    } catch (const std::exception&) {
        // the state stays as it was on disk; the crystals page shows the state in memory
    }
}

void CrystalManager::init() {
    const Json active = get_active();
    for (const auto& crystal : available_crystals_) {
        const auto it = active.find(crystal.name);
        if (it != active.end() && *it == true) load_crystal(crystal.name);
    }
    execute_action_hook("init", Json::object(), false, HookObjects{.manager = true});
}

std::vector<AvailableCrystal> CrystalManager::get_available_crystals() const {
    std::vector<AvailableCrystal> found;
    const std::string main_file = main_module_ + kCrystalModuleExtension;
    try {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(crystal_folder_)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        for (const auto& folder : entries) {
            if (!fs::is_directory(folder) || !fs::is_regular_file(folder / main_file)) continue;
            Json about = default_about();
            if (fs::exists(folder / "about.json")) {
                about = Json::parse(read_file(folder / "about.json"));
                if (!about.is_object()) throw ValueError("about.json does not hold an object");
            }
            found.push_back({folder.filename().string(), folder / main_file, std::move(about)});
        }
    } catch (const std::exception&) {
        app_log_->info("Can't list crystals from '{}'.", crystal_folder_.string());
    }
    return found;
}

const LoadedCrystal* CrystalManager::find_loaded(const std::string& full_name) const {
    const auto it = std::find_if(loaded_crystals_.begin(), loaded_crystals_.end(),
                                 [&](const LoadedCrystal& c) { return c.name == full_name; });
    return it == loaded_crystals_.end() ? nullptr : &*it;
}

void CrystalManager::load_crystal(const std::string& full_name) {
    const auto it = std::find_if(available_crystals_.begin(), available_crystals_.end(),
                                 [&](const AvailableCrystal& c) { return c.name == full_name; });
    if (it == available_crystals_.end()) {
        app_log_->error("Cannot locate crystal '{}'", full_name);
        throw ValueError("Cannot locate crystal '" + full_name + "'");
    }
    if (find_loaded(full_name)) {
        app_log_->warn("Crystal '{}' already loaded", full_name);
        return;
    }
    std::shared_ptr<LuaCrystal> module;
    try {
        module = std::make_shared<LuaCrystal>(full_name, it->info.parent_path(), it->info, limits_, link_);
    } catch (const std::exception& e) {
        app_log_->warn("Crystal '{}' could not be loaded: {}", full_name, e.what());
        return;
    }
    const Json icon = it->about.contains("icon") ? it->about["icon"] : Json(false);
    loaded_crystals_.push_back({full_name, it->info, std::move(module), icon});
    if (verbose_) app_log_->info("Crystal '{}' loaded", full_name);
}

std::vector<std::string> CrystalManager::load_crystals(const Json& wanted) {
    std::vector<std::string> loaded;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        const bool on = it.value() == true;
        if (on && !find_loaded(it.key())) {
            load_crystal(it.key());
            const LoadedCrystal* crystal = find_loaded(it.key());
            if (!crystal) continue;
            if (crystal->module->has_function("action_init")) {
                try {
                    run_action(*crystal, "action_init", std::nullopt, {});
                } catch (const std::exception& e) {
                    app_log_->warn("Crystal '{}' exception '{}' on action '{}'", crystal->name, e.what(), "init");
                }
            }
            loaded.push_back(it.key());
        } else if (!on && find_loaded(it.key())) {
            unload_crystal(it.key());
        }
    }
    _save_active();
    return loaded;
}

void CrystalManager::_unload_crystal(const std::string& full_name) {
    const auto it = std::find_if(loaded_crystals_.begin(), loaded_crystals_.end(),
                                 [&](const LoadedCrystal& c) { return c.name == full_name; });
    if (it == loaded_crystals_.end()) return;
    loaded_crystals_.erase(it);
    if (verbose_) app_log_->info("Crystal '{}' unloaded", full_name);
}

void CrystalManager::unload_crystal(const std::string& full_name) {
    if (!full_name.empty()) return _unload_crystal(full_name);
    for (const auto& crystal : get_loaded_crystals()) _unload_crystal(crystal.name);
}

std::vector<CrystalRoute> CrystalManager::routes_of(const LoadedCrystal& crystal) {
    std::vector<CrystalRoute> routes;
    try {
        const std::string short_name = crystal_short_name(crystal.name);
        const std::string class_name = crystal_handler_class(short_name);
        if (!crystal.module->has_class(class_name)) return routes;
        const std::string prefix = "/crystal/" + regex_escape(short_name) + "/";
        if (crystal.module->class_has_member(class_name, "static"))
            routes.push_back({prefix + "static/(.*)", nullptr, crystal.module->folder() / "static", "staticfile"});
        const auto factory = web::WebApp::factory<LuaCrystalHandler>(crystal.module, class_name);
        routes.push_back({prefix + "(.*)", factory, {}, lower(short_name)});
    } catch (const std::exception& e) {
        app_log_->warn("Crystal '{}' exception '{}' on get_handlers", crystal.name, e.what());
        routes.clear();
    }
    return routes;
}

std::vector<CrystalRoute> CrystalManager::get_handler(const std::string& full_name) {
    const LoadedCrystal* crystal = find_loaded(full_name);
    return crystal ? routes_of(*crystal) : std::vector<CrystalRoute>{};
}

std::vector<CrystalRoute> CrystalManager::get_handlers() {
    std::vector<CrystalRoute> routes;
    for (const auto& crystal : get_loaded_crystals()) {
        auto mine = routes_of(crystal);
        routes.insert(routes.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    }
    return routes;
}

void CrystalManager::run_action(const LoadedCrystal& crystal, const std::string& function,
                                const std::optional<Json>& params, const HookObjects& objects) {
    HookDepth depth(hook_depth_);
    crystal.module->call_action(function, params, objects);
}

void CrystalManager::execute_action_hook(const std::string& hook, const Json& hook_params, bool first_only,
                                         const HookObjects& objects) {
    const std::string function = "action_" + hook;
    for (const auto& crystal : get_loaded_crystals()) {
        if (!crystal.module->has_function(function)) continue;
        try {
            run_action(crystal, function, hook_params, objects);
        } catch (const std::exception& e) {
            app_log_->warn("Crystal '{}' exception '{}' on action '{}'", crystal.name, e.what(), hook);
            continue;
        }
        if (first_only) return;
    }
}

Json CrystalManager::execute_filter_hook(const std::string& hook, const Json& hook_params, bool first_only,
                                         HookObjects* objects) {
    if (!hook_params.is_object()) {
        app_log_->warn("Exception '{}' on filter '{}'", "the parameters are not a map", hook);
        return hook_params;
    }
    HookObjects current_objects = objects ? *objects : HookObjects{};
    const std::vector<std::string> keys = keys_of(hook_params, current_objects);
    const std::string function = "filter_" + hook;
    Json current = hook_params;
    for (const auto& crystal : get_loaded_crystals()) {
        if (!crystal.module->has_function(function)) continue;
        try {
            HookDepth depth(hook_depth_);
            FilterResult result = crystal.module->call_filter(function, current, current_objects, keys);
            current = std::move(result.map);
            current_objects = result.objects;
            if (result.missing_key) {
                app_log_->error("Function '{}' in crystal '{}' is missing '{}' in the dict it returns", function,
                                crystal.name, *result.missing_key);
                throw CrystalError("missing key '" + *result.missing_key + "'");
            }
        } catch (const std::exception& e) {
            app_log_->warn("Crystal '{}' exception '{}' on filter '{}'", crystal.name, e.what(), hook);
            // the text of a Lua error starts with the place where it arose
            std::cout << "Filter '" << function << "' of crystal '" << crystal.name << "' failed: " << e.what()
                      << std::endl;
            continue;
        }
        if (first_only) break;
    }
    if (objects) *objects = current_objects;
    return current;
}

}  // namespace qv
