#pragma once
// The base of every page handler. At the start of a request it selects the address of the
// "address" cookie, gives the first server search its chance, and refreshes the page state
// (`quarvel_vars`) that every template sees as `quarvel`; it chooses the request's
// language, offers the helpers that templates call, and renders the message pages.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/i18n.h"
#include "web/handler.h"
#include "web/template.h"

namespace qv {
class QuarvelClient;
}

namespace qv::app {
class Application;
}

namespace qv {

// Variables a page passes to its template, laid over the standard names.
using TemplateVars = std::vector<std::pair<std::string, web::Value>>;

class BaseHandler : public web::RequestHandler {
public:
    BaseHandler(web::WebApp& app, const httplib::Request& request, httplib::Response& response);

    void initialize() override;

    void refresh_quarvel_state();
    // The request's language code ("en" when nothing chose one).
    std::string get_user_locale() const;
    // The chosen code, or "*".
    std::string get_user_locale_name() const;
    void update_crystals();

    // Render the message pages (the message is HTML) and end the request.
    void message(const std::string& title, const std::string& message, const std::string& type = "info");
    void message_pop(const std::string& title, const std::string& message, const std::string& type = "info");

    nlohmann::ordered_json extract_params();
    std::string common_url(const std::string& path);
    std::string active_if(const std::string& path) const;
    std::string active_if_start(const std::string& path) const;
    bool if_start(const std::string& path) const;
    static std::string address_with_alias(const std::string& address, const nlohmann::ordered_json& aliases);

    // The request's translation of a page text.
    std::string tr(const std::string& text) const { return translate_(text); }
    const TranslateFn& translate() const { return translate_; }

    // Runs `operation` unless the wallet runs read-only; then shows why it did not.
    void write_protected(const std::function<void()>& operation);

    // Renders a template of the theme (or the handler's own folder) with the standard
    // names and `vars`, writes it and ends the request.
    void render(const std::string& name, const TemplateVars& vars = {});
    virtual std::string render_string(const std::string& name, const TemplateVars& vars);
    // The folder of this handler's templates.
    virtual std::filesystem::path get_template_path() const;

protected:
    app::Application& app() { return app_; }
    QuarvelClient& quarvel() { return *quarvel_; }
    nlohmann::ordered_json& quarvel_vars() { return *quarvel_vars_; }
    bool ro_mode() const { return ro_mode_; }
    // The names every template of this request sees, laid over the application's globals.
    void fill_standard_namespace(web::Context& context);
    // Renders with `loader`, choosing the read-only variant of `name` when `folder` has one.
    std::string render_with(web::Loader& loader, const std::filesystem::path& folder, const std::string& name,
                            const TemplateVars& vars);

private:
    app::Application& app_;
    QuarvelClient* quarvel_ = nullptr;
    nlohmann::ordered_json* quarvel_vars_ = nullptr;
    // The standard namespace of the render in progress, shared by the templates it renders.
    web::Context* rendering_standard_ = nullptr;
    bool ro_mode_ = false;
    std::string locale_code_ = "en";
    TranslateFn translate_;
};

// The template module `Transaction`: one transaction map as HTML.
std::string render_transaction_module(BaseHandler& handler, const nlohmann::ordered_json& tx);

}  // namespace qv
