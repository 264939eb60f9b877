#include "modules/crystals_page.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "app/application.h"
#include "modules/crystals.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::app {
using nlohmann::ordered_json;

namespace {

// The handler names of the core routes, as the crystals' route names are compared.
const std::set<std::string> kCoreHandlerNames{"home",   "transactions", "json",   "address",
                                              "messages", "wallet",     "about",  "tokens",
                                              "search", "crystals",     "tools",  "staticfile"};

std::string operation_of(const std::vector<std::string>& args) {
    const std::string text = args.empty() ? "" : args[0];
    const std::string operation = text.substr(0, text.find('/'));
    return operation.empty() ? "list" : operation;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

void CrystalsHandler::get(const std::vector<std::string>& args) {
    if (operation_of(args) != "list") throw web::HttpError(404);
    list(false);
}

void CrystalsHandler::post(const std::vector<std::string>& args) {
    if (operation_of(args) != "list") throw web::HttpError(404);
    list(true);
}

ordered_json CrystalsHandler::crystals_map() {
    CrystalManager& manager = app().crystals_manager();
    const auto loaded = manager.get_loaded_crystals();
    ordered_json crystals = ordered_json::object();
    for (const auto& crystal : manager.get_available_crystals()) {
        std::string short_name;
        try {
            short_name = crystal_short_name(crystal.name);
        } catch (const ValueError&) {
            continue;  // a folder name without a short name cannot be routed or listed
        }
        const bool active = std::any_of(loaded.begin(), loaded.end(),
                                        [&](const LoadedCrystal& c) { return c.name == crystal.name; });
        crystals[short_name] = ordered_json{{"active", active}, {"fullname", crystal.name}, {"about", crystal.about}};
    }
    return crystals;
}

bool CrystalsHandler::apply_form(const ordered_json& crystals) {
    CrystalManager& manager = app().crystals_manager();
    const auto& found = manager.available_crystals();
    ordered_json wanted = ordered_json::object();
    for (const auto& item : crystals.items()) {
        const std::string full_name = item.value().at("fullname").get<std::string>();
        const bool on = !get_argument("active_" + full_name, "").empty();
        const bool known = std::any_of(found.begin(), found.end(), [&](const auto& c) { return c.name == full_name; });
        if (on && !known) {
            // checked before anything changes, so the request switches all or nothing
            message(tr("Error"),
                    web::escape("Cannot locate crystal '" + full_name + "'") + "<br>" +
                        tr("A crystal added while the wallet runs can be switched on after a restart."),
                    "warning");
            return false;
        }
        wanted[full_name] = on;
    }
    for (const auto& full_name : manager.load_crystals(wanted)) {
        const std::string name = lower(crystal_short_name(full_name));
        if (kCoreHandlerNames.contains(name) || app().crystal_route_names().contains(name)) continue;
        app().add_crystal_routes(manager.get_handler(full_name));
    }
    return true;
}

void CrystalsHandler::list(bool posted) {
    ordered_json crystals = crystals_map();
    if (posted) {
        if (!apply_form(crystals)) return;
        update_crystals();
        crystals = crystals_map();
    }
    render("crystals_list.html", {{"crystals", crystals}});
}

}  // namespace qv::app
