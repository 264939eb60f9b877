// quarvel-wallet: serves the wallet's pages on the loopback interface and opens the browser.
// Packaged as a macOS application, it shows the launcher window while the server runs on a
// thread of its own.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <pthread.h>

#include "app/application.h"
#include "app/launcher.h"
#include "app/lifecycle.h"
#include "modules/helpers_paths.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include "app/macos/appkit_desktop.h"
#endif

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

// The wallet's address with the installation's access token, for the browser.
std::string wallet_address(int port) {
    const std::string token = load_or_create_secret(get_private_dir() / "access_token");
    return launcher_wallet_url(port) + "/?token=" + token;
}

#ifdef __APPLE__
std::filesystem::path executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(std::char_traits<char>::length(path.c_str()));
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path) : resolved;
}

// This system has no /proc/self/exe, so base_path cannot find the program's folder by
// itself: point it at the data files, which a packaged application keeps in its bundle's
// Resources. A QUARVEL_BASE_DIR given by the user stays. Runs before any thread starts.
// True when the program runs as a packaged application.
bool locate_data_files() {
    const auto executable = executable_path();
    const auto resources = app_bundle_resources(executable);
    const char* given = std::getenv("QUARVEL_BASE_DIR");
    if ((!given || !*given) && !executable.empty()) {
        const auto folder = resources.empty() ? executable.parent_path() : resources;
        ::setenv("QUARVEL_BASE_DIR", folder.c_str(), 1);
    }
    return !resources.empty();
}

// The launcher window owns the main thread; the server runs beside it.
int run_launcher(const Options& options) {
    LauncherSettings settings;
    settings.title = options.app_title;
    settings.port = options.port;
    settings.open_address = wallet_address(options.port);
    // AppKit ends the process inside the event loop, so this normally lives to the end
    const auto desktop = make_appkit_desktop();
    run_macos_app(*desktop, std::move(settings), [options] { run_server_thread(options); });
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef __APPLE__
    const bool packaged_app = locate_data_files();
#endif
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
#ifdef __APPLE__
    // older systems hand an application started from the Finder a process serial number
    // ("-psn_0_1234"), which is no option of ours
    std::vector<char*> arguments(argv, argv + argc);
    std::erase_if(arguments, [](const char* argument) { return std::string_view(argument).starts_with("-psn_"); });
    argc = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    argv = arguments.data();
#endif
    CLI11_PARSE(cli, argc, argv);

    if (port_in_use(o.port)) {
        std::cout << "Port " << o.port << " is in use, opening url" << std::endl;
        if (!o.romode) open_url(wallet_address(o.port));
        return 0;
    }
    handle_stop_signals();
    try {
#ifdef __APPLE__
        if (packaged_app) return run_launcher(o);
#endif
        return run_server_thread(o);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
