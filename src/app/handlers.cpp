#include "app/handlers.h"

#include "app/application.h"
#include "client/client.h"
#include "common/errors.h"
#include "common/json.h"
#include "modules/crystals.h"
#include "modules/helpers.h"
#include "web/http.h"

namespace qv::app {
using nlohmann::ordered_json;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        pieces.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return pieces;
}

}  // namespace

void HomeHandler::get(const std::vector<std::string>&) {
    auto& vars = quarvel_vars();
    if (vars["address"].is_string() && vars["address"].get<std::string>().empty())
        return redirect(app().options().missing_address_route);
    try {
        vars["transactions"] = quarvel().latest_transactions(5, 0, true, true);
    } catch (const std::exception&) {
        vars["transactions"] = ordered_json::array();
    }
    ordered_json home{{"address", vars["address"]}, {"content", ""}, {"extra", vars["extra"]}};
    // every crystal's "home" filter in turn, with this page as "request_handler"; a filter
    // returns the map it was given, with its content and extra added
    HookObjects objects{.request_handler = this};
    const ordered_json filtered = app().crystals_manager().execute_filter_hook("home", home, false, &objects);
    for (const char* key : {"content", "extra"})
        if (filtered.is_object() && filtered.contains(key)) home[key] = filtered[key];
    vars["extra"] = home["extra"];
    vars["news"] = app().helpers().get_news();
    render("home.html", {{"home_crystals", home}});
}

void JsonHandler::get(const std::vector<std::string>& args) {
    const std::string text = args.empty() ? "" : args[0];
    std::vector<std::string> pieces = split(text, '/');
    const std::string command = pieces.front();
    pieces.erase(pieces.begin());

    ordered_json answer;
    const auto named = [&](const std::string& prefix) { return command.substr(prefix.size()); };
    if (command.starts_with("quarvel.") || command.starts_with("settings.")) {
        if (std::count(command.begin(), command.end(), '.') != 1)
            throw web::HttpError(400, "Only one \".\" may follow the prefix");
        const std::string name = named(command.starts_with("quarvel.") ? "quarvel." : "settings.");
        if (command.starts_with("quarvel.")) {
            answer = quarvel_vars().contains(name) ? quarvel_vars()[name] : ordered_json(nullptr);
        } else {
            answer = app().setting_json(name).value_or(nullptr);
        }
    } else {
        try {
            std::optional<ordered_json> options;
            if (!pieces.empty()) options = ordered_json(pieces);
            answer = quarvel().command(command, options);
        } catch (const std::exception& e) {
            answer = e.what();
        }
    }
    set_header("Content-Type", "application/json");
    write(json_dumps(answer));
    finish();
}

void WipHandler::get(const std::vector<std::string>&) { render("wip.html"); }

}  // namespace qv::app
