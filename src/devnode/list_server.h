#pragma once
// The server-list document over HTTP, at the paths of the primary and the backup list
// endpoints, listing this node: wallets that discover their server can find it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace qv::devnode {

inline constexpr const char* kPrimaryListPath = "/servers/wallet/legacy.json";
inline constexpr const char* kBackupListPath = "/api/legacy.json";

class ListServer {
public:
    // Binds at once (port 0: a free port); fails with qv::RuntimeError. `document` is
    // called for each request.
    ListServer(const std::string& host, int port, std::function<nlohmann::ordered_json()> document);
    ~ListServer();
    ListServer(const ListServer&) = delete;
    ListServer& operator=(const ListServer&) = delete;

    int port() const { return port_; }
    void start();
    void stop();

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace qv::devnode
