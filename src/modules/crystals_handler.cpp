#include "modules/crystals_handler.h"

#include "app/application.h"
#include "modules/crystals_lua.h"
#include "web/http.h"

namespace qv {
namespace fs = std::filesystem;

bool is_theme_template(const std::string& name) {
    return name == "base.html" || name == "base_ro.html" || name == "message.html";
}

std::string CrystalHandler::render_string(const std::string& name, const TemplateVars& vars) {
    const fs::path& theme = app().template_path();
    const fs::path folder = name == "base.html" || name == "base_ro.html" ? theme : get_template_path();
    const auto loader = app().loader_for(folder, [&] {
        return std::make_shared<CrystalLoader>(folder, theme, web::LoaderOptions{.auto_reload = app().options().debug});
    });
    return render_with(*loader, folder, name, vars);
}

CrystalLoader::CrystalLoader(fs::path root, fs::path fallback, web::LoaderOptions options)
    : web::Loader(std::move(root), options), fallback_(fs::absolute(fallback).lexically_normal()), current_(this->root()) {
    if (!fallback_.has_filename() && fallback_.has_relative_path()) fallback_ = fallback_.parent_path();
}

std::string CrystalLoader::resolve_path(const std::string& name, const std::string& parent) {
    current_ = is_theme_template(name) ? fallback_ : root();
    return web::FileLoader::resolve_relative(current_, name, parent);
}

std::shared_ptr<const web::Template> CrystalLoader::create_template(const std::string& resolved) {
    return web::Template::from_file(file_under(current_, resolved), resolved, this);
}

LuaCrystalHandler::LuaCrystalHandler(web::WebApp& app, const httplib::Request& request, httplib::Response& response,
                                     std::shared_ptr<LuaCrystal> crystal, std::string class_name)
    : CrystalHandler(app, request, response), crystal_(std::move(crystal)), class_name_(std::move(class_name)) {}

void LuaCrystalHandler::get(const std::vector<std::string>& args) { run("get", args); }

void LuaCrystalHandler::post(const std::vector<std::string>& args) { run("post", args); }

void LuaCrystalHandler::run(const std::string& method, const std::vector<std::string>& args) {
    if (!crystal_->handle_request(*this, class_name_, method, args.empty() ? "" : args[0])) throw web::HttpError(405);
}

fs::path LuaCrystalHandler::get_template_path() const {
    const auto folder = crystal_->class_text(class_name_, "template_path");
    if (!folder) return CrystalHandler::get_template_path();
    // the folder must lie inside the crystal
    return web::Loader::file_under(crystal_->folder(), *folder);
}

}  // namespace qv
