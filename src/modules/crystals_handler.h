#pragma once
// The base of the crystals' page handlers and their template loader.
//
// A crystal page renders like every other page, except that its templates come from the
// crystal's own template folder; only the theme's frame ("base.html", "base_ro.html") and
// message page ("message.html") always come from the theme, so a crystal page can extend
// the frame and look like the rest of the wallet.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modules/basehandlers.h"
#include "web/template.h"

namespace qv {

class LuaCrystal;

// The template names that always resolve in the theme.
bool is_theme_template(const std::string& name);

class CrystalHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;

    std::string render_string(const std::string& name, const TemplateVars& vars) override;
};

// A loader with two roots: theme names resolve against `fallback`, every other name against
// the root. Names are relative to the folder of the template that names them, taken under
// the root chosen for the name.
class CrystalLoader : public web::Loader {
public:
    CrystalLoader(std::filesystem::path root, std::filesystem::path fallback, web::LoaderOptions options = {});

    const std::filesystem::path& fallback() const { return fallback_; }

protected:
    std::string resolve_path(const std::string& name, const std::string& parent) override;
    std::shared_ptr<const web::Template> create_template(const std::string& resolved) override;

private:
    std::filesystem::path fallback_;
    // The root of the last resolution; the base loader's lock keeps it with its load.
    std::filesystem::path current_;
};

// Answers a crystal's page route through the crystal's Lua handler class: its get or post
// function runs with the request object and the path behind the route's prefix. The class
// member `template_path`, a folder inside the crystal, names the crystal's templates;
// without it the theme's folder applies.
class LuaCrystalHandler : public CrystalHandler {
public:
    LuaCrystalHandler(web::WebApp& app, const httplib::Request& request, httplib::Response& response,
                      std::shared_ptr<LuaCrystal> crystal, std::string class_name);

    void get(const std::vector<std::string>& args) override;
    void post(const std::vector<std::string>& args) override;
    std::filesystem::path get_template_path() const override;

private:
    void run(const std::string& method, const std::vector<std::string>& args);

    std::shared_ptr<LuaCrystal> crystal_;
    std::string class_name_;
};

}  // namespace qv
