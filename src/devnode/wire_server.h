#pragma once
// The wallet-server side of the wire protocol: a listening socket, one thread per client
// connection, each reading a command's frames and writing its one reply frame.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devnode/commands.h"
#include "devnode/faults.h"
#include "devnode/ledger.h"

namespace qv::devnode {

class WireServer {
public:
    // Binds and listens at once (port 0: a free port); fails with qv::RuntimeError.
    WireServer(const std::string& host, int port, Ledger& ledger, NodeState& state, FaultPlan& faults);
    ~WireServer();
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    int port() const { return port_; }
    void start();
    // Closes the listener and every client connection, and waits for their threads.
    void stop();

private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void accept_loop();
    void accept_one();
    void reap_finished();
    void serve(Client& client);
    // Sends the reply, misbehaving as a fault asks; false when the connection must end.
    bool respond(int fd, const std::string& command, const nlohmann::ordered_json& reply);
    // Waits `seconds` unless the server stops first (false then).
    bool pause(double seconds);

    Ledger& ledger_;
    NodeState& state_;
    FaultPlan& faults_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};  // a pipe that wakes the accept loop on stop
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards clients_ and the pause condition
    std::condition_variable stopped_;
    std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace qv::devnode
