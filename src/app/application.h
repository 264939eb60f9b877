#pragma once
// The web application of the wallet: command-line options, the options file and the custom
// wallet server, the one node client, the route table, the settings that pages read, the
// page state, and the background search for a wallet server.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "modules/helpers.h"
#include "modules/i18n.h"
#include "web/template.h"
#include "web/webapp.h"

namespace spdlog {
class logger;
}

namespace qv {
class CrystalManager;
struct CrystalRoute;
}  // namespace qv

namespace qv::app {

inline constexpr const char* kWalletVersion = "0.1.48";

// The command line; names, types and defaults of the options.
struct Options {
    int port = 8888;
    std::string listen = "127.0.0.1";
    bool debug = false;
    bool verbose = false;
    std::string theme = "themes/material";
    std::string server;
    bool crystals = true;
    std::string lang;
    int maxa = 10;
    bool romode = false;
    bool nowallet = false;
    std::string missing_address_route = "/wallet/info";
    std::string app_title = "Plinden Quarvel Wallet";
};

// Settings of the installation read from the options file, each with a safe default: the
// list, backup-list and news endpoints (empty: not configured, skipped) and the recipients
// that need a message.
struct InstallationSettings {
    std::string api_list_url;
    std::string api_backup_url;
    std::string news_url;
    std::vector<std::string> message_recipients = default_message_recipients();

    static InstallationSettings from_options(const nlohmann::ordered_json& app_options);
};

class Application : public web::WebApp {
public:
    // Builds everything but does not listen; `base_dir` holds themes, locale and news.
    Application(Options options, std::filesystem::path base_dir, std::filesystem::path private_dir);
    ~Application() override;

    // --- the custom wallet server (the network page) ---
    nlohmann::ordered_json set_custom_api(const nlohmann::ordered_json& server, const nlohmann::ordered_json& port);
    void clear_custom_api();
    void connect_server_async(bool force = false);
    void wait_for_initial_server(double timeout = 4.0);

    // --- what pages read ---
    const Options& options() const { return options_; }
    QuarvelClient& quarvel_client() { return *client_; }
    nlohmann::ordered_json& quarvel_vars() { return quarvel_vars_; }
    nlohmann::ordered_json& quarvel_crystals() { return quarvel_crystals_; }
    const nlohmann::ordered_json& custom_api() const { return custom_api_; }
    const nlohmann::ordered_json& app_options() const { return app_options_; }
    const std::filesystem::path& wallet_dir() const { return wallet_dir_; }
    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::filesystem::path& template_path() const { return template_path_; }
    const std::filesystem::path& common_path() const { return common_path_; }
    const Catalogues& catalogues() const { return *catalogues_; }
    HelperServices& helpers() { return *helpers_; }
    const std::shared_ptr<spdlog::logger>& app_log() const { return app_log_; }
    const std::string& access_token() const { return config().access_token; }
    bool ro_mode() const { return options_.romode; }
    // The recipients that refuse a transaction without a message (the send pages check them).
    const std::vector<std::string>& message_recipients() const { return installation_.message_recipients; }
    // The page title of the current request (pages set their own after the start).
    std::string page_title;

    // A setting by name as JSON for the JSON gateway; nullopt for an unknown name (null),
    // the cookie secret is never given out (null); settings with no JSON form fail.
    std::optional<nlohmann::ordered_json> setting_json(const std::string& name) const;

    // Names every template sees, shared by all requests.
    const web::Context& template_globals() const { return template_globals_; }
    // The loader of a template folder, made once and shared (one per folder).
    std::shared_ptr<web::Loader> loader_for(const std::filesystem::path& folder);
    // The same; `make` makes it when the folder has none yet (the crystals' loaders).
    std::shared_ptr<web::Loader> loader_for(const std::filesystem::path& folder,
                                            const std::function<std::shared_ptr<web::Loader>()>& make);

    // --- crystals ---
    CrystalManager& crystals_manager() { return *crystals_manager_; }
    // Appends crystal routes (at start, or for a crystal switched on) and notes their names.
    void add_crystal_routes(const std::vector<CrystalRoute>& routes);
    // The handler names of the crystal routes appended so far.
    const std::set<std::string>& crystal_route_names() const { return crystal_route_names_; }

    // The address the wallet is served at, with the access token (for the browser).
    std::string wallet_url() const;

protected:
    void log_error(const std::string& what) const override;

private:
    void build_routes();
    void connect_worker();

    Options options_;
    std::filesystem::path base_dir_;
    std::filesystem::path wallet_dir_;
    std::filesystem::path options_file_;
    std::filesystem::path template_path_;
    std::filesystem::path static_path_;
    std::filesystem::path common_path_;
    nlohmann::ordered_json app_options_;
    nlohmann::ordered_json custom_api_;
    nlohmann::ordered_json quarvel_vars_;
    nlohmann::ordered_json quarvel_crystals_ = nlohmann::ordered_json::object();
    InstallationSettings installation_;
    std::unique_ptr<HelperServices> helpers_;
    std::shared_ptr<spdlog::logger> app_log_;
    std::unique_ptr<Catalogues> catalogues_;
    std::shared_ptr<QuarvelClient> client_;
    std::unique_ptr<CrystalManager> crystals_manager_;
    std::set<std::string> crystal_route_names_;
    web::Context template_globals_;

    std::mutex loaders_mutex_;
    std::map<std::filesystem::path, std::shared_ptr<web::Loader>> loaders_;

    // The last connect thread: its end is signalled through `done`.
    struct ConnectRun {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::mutex server_connect_lock_;
    std::shared_ptr<ConnectRun> server_connect_run_;
};

// Web configuration of an installation: listen address, port, the access token and the
// cookie secret kept in the private folder.
web::WebConfig web_config(const Options& options, const std::filesystem::path& private_dir,
                          const std::filesystem::path& static_path);

}  // namespace qv::app
