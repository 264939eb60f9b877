#include "app/application.h"

#include <iostream>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/about.h"
#include "app/handlers.h"
#include "app/messages_tools.h"
#include "app/transactions.h"
#include "app/wallet_pages.h"
#include "modules/crystals.h"
#include "modules/crystals_page.h"
#include "app/options.h"
#include "common/errors.h"
#include "common/platform.h"
#include "modules/helpers_paths.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::app {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> application_logger() {
    if (auto existing = spdlog::get("quarvel")) return existing;
    return spdlog::stderr_color_mt("quarvel");
}

std::string text_setting(const ordered_json& options, const char* key) {
    return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : "";
}

// A flag picture of the theme for a language's flag code (a globe for the automatic choice).
std::string flag_icon(const std::string& flag) {
    // the flag pictures are named by country; these language flags have other names
    static const std::map<std::string, std::string> countries{{"hi", "in"}, {"sr", "rs"}, {"Auto", ""}};
    std::string country = flag;
    if (const auto it = countries.find(flag); it != countries.end()) country = it->second;
    if (country.empty()) return "<span class=\"material-icons\" aria-hidden=\"true\">language</span>";
    return "<span class=\"fi fi-" + web::escape(country) + "\" aria-hidden=\"true\"></span>";
}

}  // namespace

InstallationSettings InstallationSettings::from_options(const ordered_json& app_options) {
    InstallationSettings s;
    s.api_list_url = text_setting(app_options, "api_list_url");
    s.api_backup_url = text_setting(app_options, "api_backup_url");
    s.news_url = text_setting(app_options, "news_url");
    if (app_options.contains("message_recipients") && app_options["message_recipients"].is_array()) {
        s.message_recipients.clear();
        for (const auto& r : app_options["message_recipients"])
            if (r.is_string()) s.message_recipients.push_back(r.get<std::string>());
    }
    return s;
}

web::WebConfig web_config(const Options& options, const fs::path& private_dir, const fs::path& static_path) {
    web::WebConfig config;
    config.listen = options.listen;
    config.port = options.port;
    config.debug = options.debug;
    config.access_token = load_or_create_secret(private_dir / "access_token");
    config.cookie_secret = load_or_create_secret(private_dir / "cookie_secret");
    config.static_path = static_path;
    return config;
}

static fs::path theme_folder(const fs::path& base_dir, const std::string& theme) {
    const fs::path t(theme);
    return t.is_absolute() ? t : base_dir / t;
}

Application::Application(Options options, fs::path base_dir, fs::path private_dir)
    : web::WebApp(web_config(options, private_dir, theme_folder(base_dir, options.theme) / "static")),
      options_(std::move(options)),
      base_dir_(std::move(base_dir)),
      wallet_dir_(std::move(private_dir)),
      app_log_(application_logger()) {
    options_file_ = wallet_dir_ / "options.json";
    app_options_ = load_app_options(options_file_);
    installation_ = InstallationSettings::from_options(app_options_);

    custom_api_ = empty_custom_api();
    std::vector<std::string> servers;
    if (!options_.server.empty()) {
        custom_api_ = normalize_api_server(options_.server, "");
        servers.push_back(custom_api_["ipport"].get<std::string>());
    } else {
        const auto stored = [&](const char* key) {
            return app_options_.contains(key) ? app_options_[key] : ordered_json("");
        };
        try {
            custom_api_ = normalize_api_server(stored("custom_api_server"), stored("custom_api_port"));
        } catch (const std::exception&) {
            custom_api_ = empty_custom_api();  // a stored server that does not check out is ignored
        }
        if (!custom_api_["ipport"].get<std::string>().empty())
            servers.push_back(custom_api_["ipport"].get<std::string>());
    }

    ClientSettings client_settings;
    client_settings.discovery.primary_list_url = installation_.api_list_url;
    client_settings.discovery.backup_list_url = installation_.api_backup_url;
    client_settings.message_recipients = installation_.message_recipients;
    client_ = std::make_shared<QuarvelClient>(servers, app_log_, "", options_.verbose, client_settings);

    std::cout << "Please store your wallets under '" << wallet_dir_.string() << "'" << std::endl;
    if (options_.romode) std::cout << "Read only mode" << std::endl;
    if (options_.nowallet) {
        std::cout << "No Wallet mode" << std::endl;
        client_->use_no_wallet("FakeAddressMode");
    } else {
        client_->load_multi_wallet(wallet_dir_ / "wallet.json");
    }
    client_->set_alias_cache_file(wallet_dir_ / "alias_cache.json");

    template_path_ = theme_folder(base_dir_, options_.theme);
    static_path_ = template_path_ / "static";
    common_path_ = base_dir_ / "themes" / "common";
    catalogues_ = std::make_unique<Catalogues>(base_dir_ / "locale");
    HelperSettings helper_settings;
    helper_settings.base_dir = base_dir_;
    helper_settings.news_url = installation_.news_url;
    helper_settings.fallback_list_url = installation_.api_backup_url;
    helper_settings.discovery = client_settings.discovery;
    helpers_ = std::make_unique<HelperServices>(std::move(helper_settings));

    build_routes();
    // the crystals: the active ones loaded (and "init" fired with the manager), their
    // routes after the core routes, then "init" once more without parameters
    CrystalManagerSettings crystal_settings;
    crystal_settings.app_log = app_log_;
    crystal_settings.crystal_folder = base_dir_ / "crystals";
    crystal_settings.state_file = wallet_dir_ / kCrystalStateFile;
    crystal_settings.services = CrystalServices{client_.get(), &quarvel_crystals_, app_log_};
    crystals_manager_ = std::make_unique<CrystalManager>(std::move(crystal_settings), options_.crystals);
    add_crystal_routes(crystals_manager_->get_handlers());
    crystals_manager_->execute_action_hook("init");

    quarvel_vars_ = ordered_json{{"wallet_version", kWalletVersion}, {"quarvelclient_version", kClientVersion}};
    page_title = options_.app_title;
    template_globals_.set("app_title", web::Value(options_.app_title));
    template_globals_.set("static_url", web::Value::function([this](const web::Args& a) {
        const web::Value* path = a.get(0, "path");
        return web::Value(static_url(path && path->string() ? *path->string() : ""));
    }));
    template_globals_.set("flag_icon", web::Value::function([](const web::Args& a) {
        const web::Value* flag = a.get(0, "flag");
        return web::Value::safe(flag_icon(flag && flag->string() ? *flag->string() : ""));
    }));
    template_globals_.set("graph_colors_rgba", web::Value::function([](const web::Args&) {
        ordered_json colors = ordered_json::array();
        for (const auto color : graph_colors_rgba()) colors.push_back(std::string(color));
        return web::Value(colors);
    }));

    connect_server_async(true);
}

Application::~Application() = default;

void Application::build_routes() {
    add_route("/", factory<HomeHandler>());
    add_route("/transactions/(.*)", factory<TransactionsHandler>());
    add_route("/json/(.*)", factory<JsonHandler>());
    add_route("/address/(.*)", factory<WipHandler>());
    add_route("/messages/(.*)", factory<MessagesHandler>());
    add_route("/wallet/(.*)", factory<WalletHandler>());
    add_route("/about/(.*)", factory<AboutHandler>());
    add_route("/tokens/(.*)", factory<TokensHandler>());
    add_route("/search/(.*)", factory<WipHandler>());
    add_route("/crystals/(.*)", factory<CrystalsHandler>());
    add_route("/tools/(.*)", factory<ToolsHandler>());
    add_static_route("/(apple-touch-icon\\.png)", static_path_, true);
    add_static_route("/common/(.*)", common_path_, true);
}

ordered_json Application::set_custom_api(const ordered_json& server, const ordered_json& port) {
    ordered_json map = normalize_api_server(server, port);
    custom_api_ = map;
    app_options_["custom_api_server"] = map["server"];
    app_options_["custom_api_port"] = map["port"];
    save_app_options(options_file_, app_options_);
    const std::string ipport = map["ipport"].get<std::string>();
    client_->reset_servers(ipport.empty() ? std::vector<std::string>{} : std::vector<std::string>{ipport});
    if (!ipport.empty())
        client_->set_server_lists(ordered_json::array(
            {ordered_json{{"ip", map["server"]}, {"port", map["port"]}, {"load", "N/A"}, {"height", "N/A"}}}));
    return map;
}

void Application::clear_custom_api() { set_custom_api("", ""); }

void Application::connect_server_async(bool force) {
    std::lock_guard lock(server_connect_lock_);
    if (!force && server_connect_run_) {
        std::lock_guard run_lock(server_connect_run_->mutex);
        if (!server_connect_run_->done) return;
    }
    auto run = std::make_shared<ConnectRun>();
    server_connect_run_ = run;
    // The thread owns what it uses (the client and its run record), never the application,
    // so it may outlive a request or run on while the process ends.
    std::thread([client = client_, run] {
        set_thread_name("wallet-connect");
        try {
            const auto server = client->get_server();
            if (server && client->initial_servers_list().empty()) {
                try {
                    client->refresh_server_list();
                } catch (const std::exception& e) {
                    std::cout << "Background server list refresh failed: " << e.what() << std::endl;
                }
            }
            client->clear_cache();
        } catch (const std::exception& e) {
            std::cout << "Background server connection failed: " << e.what() << std::endl;
        }
        {
            std::lock_guard done_lock(run->mutex);
            run->done = true;
        }
        run->cv.notify_all();
    }).detach();
}

void Application::wait_for_initial_server(double timeout) {
    std::shared_ptr<ConnectRun> run;
    {
        std::lock_guard lock(server_connect_lock_);
        run = server_connect_run_;
    }
    if (!run) return;
    std::unique_lock lock(run->mutex);
    run->cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return run->done; });
}

std::optional<ordered_json> Application::setting_json(const std::string& name) const {
    if (name == "app_title") return options_.app_title;
    if (name == "template_path") return template_path_.string();
    if (name == "static_path") return static_path_.string();
    if (name == "xsrf_cookies" || name == "compress_response") return true;
    if (name == "login_url") return "/auth/login";
    if (name == "debug" || name == "serve_traceback") return options_.debug;
    if (name == "max_addresses") return options_.maxa;
    if (name == "lang") return options_.lang;
    if (name == "ro_mode") return options_.romode;
    if (name == "custom_api") return custom_api_;
    if (name == "quarvel_vars") return quarvel_vars_;
    if (name == "quarvel_crystals") return quarvel_crystals_;
    if (name == "page_title") return page_title;
    if (name == "quarvel_client" || name == "ui_modules")
        throw RuntimeError("The setting " + name + " has no JSON form");
    return std::nullopt;  // unknown names, and the cookie secret, answer null
}

std::shared_ptr<web::Loader> Application::loader_for(const fs::path& folder) {
    return loader_for(folder, [&] {
        return std::make_shared<web::FileLoader>(folder, web::LoaderOptions{.auto_reload = options_.debug});
    });
}

std::shared_ptr<web::Loader> Application::loader_for(const fs::path& folder,
                                                     const std::function<std::shared_ptr<web::Loader>()>& make) {
    std::lock_guard lock(loaders_mutex_);
    auto& loader = loaders_[folder];
    if (!loader) loader = make();
    return loader;
}

void Application::add_crystal_routes(const std::vector<CrystalRoute>& routes) {
    for (const auto& route : routes) {
        if (route.handler)
            add_route(route.pattern, route.handler);
        else
            add_static_route(route.pattern, route.folder);
        crystal_route_names_.insert(route.handler_name);
    }
}

std::string Application::wallet_url() const {
    return "http://127.0.0.1:" + std::to_string(bound_port() ? bound_port() : options_.port) +
           "/?token=" + config().access_token;
}

void Application::log_error(const std::string& what) const { app_log_->error("Uncaught exception {}", what); }

}  // namespace qv::app
