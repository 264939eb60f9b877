// quarvel-wallet: serves the wallet's pages on the loopback interface and opens the browser.
#include <csignal>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <pthread.h>

#include "app/application.h"
#include "app/lifecycle.h"
#include "modules/helpers_paths.h"

using namespace qv;
using namespace qv::app;

namespace {

// A boolean option: "--name" alone means true, "--name=false" false.
void add_switch(CLI::App& cli, const std::string& name, bool& value, const std::string& help) {
    cli.add_flag("--" + name, value, help)->default_str(value ? "true" : "false");
}

// SIGINT and SIGTERM end the server like the quit page: a thread of its own waits for them,
// so that shutting down never runs inside a signal handler.
void handle_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        sigwait(&set, &signal);
        request_shutdown();
    }).detach();
}

int run_server_thread(const Options& options) {
    const auto base_dir = base_path();
    const auto private_dir = get_private_dir();
    Application app(options, base_dir, private_dir);
    if (!app.bind()) {
        std::cerr << "Cannot listen on " << options.listen << ":" << options.port << std::endl;
        return 1;
    }
    set_running_server(&app);
    const std::string url = app.wallet_url();
    std::cout << "Quarvel Wallet is served at " << url << std::endl;
    if (!options.debug) open_url(url);
    app.run();
    set_running_server(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App cli{"Quarvel Wallet: a desktop wallet for the Quarvel coin network, served to your browser"};
    cli.allow_windows_style_options(false);
    cli.add_option("--port", o.port, "run on the given port")->capture_default_str();
    cli.add_option("--listen", o.listen, "What address to listen on, locked by default to localhost for safety")
        ->capture_default_str();
    add_switch(cli, "debug", o.debug, "debug mode");
    add_switch(cli, "verbose", o.verbose, "verbose mode");
    cli.add_option("--theme", o.theme, "theme directory, relative to the app")->capture_default_str();
    cli.add_option("--server", o.server, "Force a specific wallet server (ip:port)");
    add_switch(cli, "crystals", o.crystals, "Load Crystals");
    cli.add_option("--lang", o.lang, "Force a language: en,nl,ru...");
    cli.add_option("--maxa", o.maxa, "maxa")->capture_default_str();
    add_switch(cli, "romode", o.romode, "Read Only Mode - WIP");
    add_switch(cli, "nowallet", o.nowallet, "No Wallet Mode - WIP, do NOT use yet");
    cli.add_option("--missing_address_route", o.missing_address_route, "Route when no address is defined")
        ->capture_default_str();
    cli.add_option("--app_title", o.app_title, "Custom app title")->capture_default_str();
    CLI11_PARSE(cli, argc, argv);

    if (port_in_use(o.port)) {
        std::cout << "Port " << o.port << " is in use, opening url" << std::endl;
        if (!o.romode) {
            const std::string token = load_or_create_secret(get_private_dir() / "access_token");
            open_url("http://127.0.0.1:" + std::to_string(o.port) + "/?token=" + token);
        }
        return 0;
    }
    handle_stop_signals();
    try {
        return run_server_thread(o);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
