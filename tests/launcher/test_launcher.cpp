// The desktop launcher's flow against a fake window system: the buttons, closing the
// window, the application's own quit and the wallet's quit page, with a real web server on
// the server thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/launcher.h"
#include "app/lifecycle.h"
#include "web/webapp.h"

using namespace qv;
using namespace qv::app;
using namespace std::chrono_literals;

namespace {

// True once the condition holds; false if it still does not after ten seconds.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 10000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
}

using UserAction = std::function<void(LauncherDesktop&, LauncherDelegate&)>;

// The window system as the launcher sees it: run() drains a queue of calls on the thread
// that called it (the main thread) until the application terminates, and terminate() asks
// the delegate first, as AppKit does. Instead of ending the process it returns from run().
class FakeDesktop : public LauncherDesktop {
public:
    // What the user does once the window shows; runs on the main thread.
    UserAction user;
    // Runs when the application has agreed to end.
    std::function<void()> at_termination;

    std::string shown_title;
    std::string shown_text;
    int terminations = 0;
    std::atomic<int> terminate_calls_off_main{0};
    std::atomic<int> posts{0};
    bool gave_up = false;

    void run(LauncherDelegate& delegate) override {
        main_ = std::this_thread::get_id();
        delegate_ = &delegate;
        shown_title = delegate.title();
        shown_text = delegate.status_text();
        post_to_main([this] {
            if (user) user(*this, *delegate_);
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!ended_) {
            std::function<void()> call;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
                    gave_up = true;  // nothing ended the application
                    return;
                }
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            call();
        }
    }

    void terminate() override {
        if (std::this_thread::get_id() != main_) {
            // AppKit must not be touched from here; carry on on the main thread so that the
            // test reports the fault instead of hanging
            ++terminate_calls_off_main;
            post_to_main([this] { terminate(); });
            return;
        }
        if (ended_ || !delegate_->should_terminate()) return;
        ended_ = true;
        ++terminations;
        if (at_termination) at_termination();
        delegate_->will_terminate();
    }

    void post_to_main(std::function<void()> call) override {
        std::lock_guard lock(mutex_);
        ++posts;
        queue_.push_back(std::move(call));
        changed_.notify_one();
    }

private:
    std::thread::id main_;
    LauncherDelegate* delegate_ = nullptr;
    bool ended_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
};

// The server thread's work as the wallet does it: a web server on a free port, registered
// for request_shutdown, serving until it is stopped. Shared with the detached thread.
struct TestServer {
    std::atomic<web::WebApp*> app{nullptr};
    std::atomic<int> port{0};
    std::atomic<bool> ended{false};

    static std::function<void()> work(const std::shared_ptr<TestServer>& server) {
        return [server] {
            web::WebConfig config;
            config.port = 0;
            web::WebApp app(config);
            if (app.bind()) {
                server->port = app.bound_port();
                set_running_server(&app);
                server->app = &app;
                app.run();
                set_running_server(nullptr);
            }
            server->ended = true;
        };
    }

    // A shutdown requested before the server listens has no effect: the user acts after.
    bool serving() const {
        return eventually([this] {
            const web::WebApp* running = app.load();
            return running && running->running();
        });
    }
};

LauncherSettings test_settings() {
    LauncherSettings settings;
    settings.title = "Test Wallet";
    settings.port = 8888;
    settings.open = [](const std::string& address) { ADD_FAILURE() << "opened " << address; };
    return settings;
}

}  // namespace

TEST(Launcher, EveryRouteToTheEndStopsTheServerAndEndsTheApplication) {
    const std::pair<const char*, UserAction> routes[] = {
        {"Quit button", [](LauncherDesktop&, LauncherDelegate& window) { window.quit(); }},
        {"closing the window", [](LauncherDesktop&, LauncherDelegate& window) { window.window_will_close(); }},
        // the application menu's Quit and the Dock's Quit command
        {"application's quit", [](LauncherDesktop& desktop, LauncherDelegate&) { desktop.terminate(); }},
        // the wallet's quit page asks from the server's side, never from the main thread
        {"quit page", [](LauncherDesktop&, LauncherDelegate&) { std::thread([] { request_shutdown(); }).join(); }},
    };
    for (const auto& [name, act] : routes) {
        SCOPED_TRACE(name);
        auto server = std::make_shared<TestServer>();
        FakeDesktop desktop;
        bool serving = false;
        bool macos_app_while_shown = false;
        std::optional<bool> serving_at_termination;
        desktop.user = [&, act = act](LauncherDesktop& d, LauncherDelegate& window) {
            serving = server->serving();
            macos_app_while_shown = macos_app();
            act(d, window);
        };
        desktop.at_termination = [&] { serving_at_termination = port_in_use(server->port); };

        run_macos_app(desktop, test_settings(), TestServer::work(server));

        ASSERT_TRUE(serving);
        EXPECT_FALSE(desktop.gave_up);
        EXPECT_TRUE(macos_app_while_shown);
        EXPECT_EQ(desktop.terminations, 1);
        EXPECT_EQ(desktop.terminate_calls_off_main, 0);
        // the server was stopped before the application ended, and the launcher waited
        // for its thread
        EXPECT_EQ(serving_at_termination, false);
        EXPECT_TRUE(server->ended);
        EXPECT_FALSE(macos_app());
    }
}

TEST(Launcher, WindowShowsThePlainUrlAndOpenBrowserOpensEachTime) {
    auto server = std::make_shared<TestServer>();
    FakeDesktop desktop;
    desktop.user = [&](LauncherDesktop&, LauncherDelegate& window) {
        ASSERT_TRUE(server->serving());
        window.open_wallet();
        window.open_wallet();
        window.quit();
    };
    std::vector<std::string> opened;
    LauncherSettings settings = test_settings();
    settings.open_address = "http://127.0.0.1:8888/?token=secret";
    settings.open = [&](const std::string& address) { opened.push_back(address); };

    run_macos_app(desktop, std::move(settings), TestServer::work(server));

    EXPECT_EQ(desktop.shown_title, "Test Wallet");
    // the access token stays out of the window
    EXPECT_EQ(desktop.shown_text, "Wallet running at http://127.0.0.1:8888");
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:8888/?token=secret",
                                                "http://127.0.0.1:8888/?token=secret"}));
    EXPECT_EQ(desktop.terminations, 1);
}

TEST(Launcher, ServerThatEndsByItselfTakesTheApplicationWithIt) {
    FakeDesktop desktop;
    // a server that cannot start (the port taken meanwhile, say)
    run_macos_app(desktop, test_settings(), [] {});
    EXPECT_FALSE(desktop.gave_up);
    EXPECT_EQ(desktop.terminations, 1);
    EXPECT_EQ(desktop.terminate_calls_off_main, 0);
}

TEST(Launcher, WaitForTheServerIsBoundedAndTheEndedWindowIsLeftAlone) {
    EXPECT_EQ(LauncherSettings{}.server_wait, 3s);

    // a server thread that does not end until the test lets it
    struct Stuck {
        std::mutex mutex;
        std::condition_variable released_changed;
        bool released = false;
        std::atomic<bool> ended{false};
    };
    auto stuck = std::make_shared<Stuck>();
    FakeDesktop desktop;
    desktop.user = [](LauncherDesktop&, LauncherDelegate& window) { window.quit(); };
    LauncherSettings settings = test_settings();
    settings.server_wait = 50ms;

    run_macos_app(desktop, std::move(settings), [stuck] {
        std::unique_lock lock(stuck->mutex);
        stuck->released_changed.wait(lock, [&] { return stuck->released; });
        stuck->ended = true;
    });

    // returned although the server thread still runs
    EXPECT_EQ(desktop.terminations, 1);
    EXPECT_FALSE(stuck->ended);
    EXPECT_FALSE(macos_app());
    // later requests, and the late end of the server thread, leave the window system alone
    const int posts = desktop.posts;
    request_shutdown();
    {
        std::lock_guard lock(stuck->mutex);
        stuck->released = true;
    }
    stuck->released_changed.notify_all();
    // the thread has finished once it let go of its copy of the work
    ASSERT_TRUE(eventually([&] { return stuck->ended && stuck.use_count() == 1; }));
    EXPECT_EQ(desktop.posts, posts);
}

TEST(AppBundle, PackagedOnlyInsideAnApplicationBundle) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Quarvel Wallet.app/Contents/MacOS/Quarvel Wallet",
         "/Applications/Quarvel Wallet.app/Contents/Resources"},
        {"/Users/me/quarvel/build/release/bin/quarvel-wallet", ""},
        {"/Applications/Quarvel Wallet.app/Contents/quarvel-wallet", ""},
        {"/Applications/Quarvel Wallet/Contents/MacOS/quarvel-wallet", ""},
        {"/Applications/Quarvel Wallet.app/MacOS/quarvel-wallet", ""},
        {"/Applications/Quarvel Wallet.app/Contents/MacOS/", ""},
        {"quarvel-wallet", ""},
    };
    for (const auto& [executable, resources] : cases)
        EXPECT_EQ(app_bundle_resources(executable), std::filesystem::path(resources)) << executable;
}
