#include "devnode/list_server.h"

#include <httplib.h>

#include "common/errors.h"
#include "common/json.h"

namespace qv::devnode {

ListServer::ListServer(const std::string& host, int port, std::function<nlohmann::ordered_json()> document)
    : server_(std::make_unique<httplib::Server>()) {
    const auto serve = [document](const httplib::Request&, httplib::Response& res) {
        res.set_content(json_dumps(document()), "application/json");
    };
    server_->Get(kPrimaryListPath, serve);
    server_->Get(kBackupListPath, serve);
    if (port == 0) {
        port_ = server_->bind_to_any_port(host);
    } else if (server_->bind_to_port(host, port)) {
        port_ = port;
    }
    if (port_ <= 0) throw RuntimeError("Cannot serve HTTP on " + host + ":" + std::to_string(port));
}

ListServer::~ListServer() { stop(); }

void ListServer::start() {
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        ended_ = true;
    });
}

void ListServer::stop() {
    if (!thread_.joinable()) return;
    // stop() is lost when it comes before the loop runs.
    while (!server_->is_running() && !ended_) std::this_thread::yield();
    server_->stop();
    thread_.join();
}

}  // namespace qv::devnode
