#pragma once
// The wire protocol to wallet servers: JSON values in frames of a 10-byte ASCII decimal
// length header and a UTF-8 body, one TCP connection per server.
//
// A command is the name as one frame, each option as one frame, then one reply frame.
// Sent bodies are one-line JSON (", " and ": " separators) in pure ASCII (\u escapes).
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace qv {

constexpr int SLEN = 10;
// Default limit of each single receive, in seconds.
constexpr double kReceiveTimeout = 45.0;

// LTIMEOUT: the process-wide limit of every connect and every send, in seconds, read
// again at each use (45 at start; the server benchmark lowers it to 3).
double ltimeout();
void set_ltimeout(double seconds);

// A failure of the wire layer: "Connections: {}", "Socket EOF", and the like. Callers
// that retry on a broken connection catch this type.
class ConnectionError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class Connection {
public:
    // "host:port" (exactly one colon), or host and port. Connects at once; fails with
    // ConnectionError when the connect fails and ValueError for a malformed address.
    explicit Connection(const std::string& ipport, bool verbose = false, bool raw = false);
    Connection(const std::string& host, int port, bool verbose = false, bool raw = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One command with its options (each sent as its own frame); the reply, or the
    // empty text "" when no reply header arrived within `timeout` seconds. Whole
    // commands from different threads never interleave.
    nlohmann::ordered_json command(const std::string& command,
                                   const std::optional<nlohmann::ordered_json>& options = std::nullopt,
                                   double timeout = kReceiveTimeout);
    void close();
    // True while a socket is open ("sdef" is set).
    bool connected() const { return sdef_.load() >= 0; }

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string ipport() const { return host_ + ":" + std::to_string(port_); }

    // The steps of a command, public for tests.
    void check_connection();
    bool _send(const nlohmann::ordered_json& data, int slen = SLEN, bool retry = true);
    nlohmann::ordered_json _receive(int slen = SLEN, double timeout = kReceiveTimeout);

    bool verbose;
    bool raw;

private:
    // Sends one framed value (`data` only feeds the console trace), with the one
    // reconnect of `retry`.
    bool send_frame(const std::string& bytes, const nlohmann::ordered_json& data, bool retry);
    void send_bytes(const std::string& bytes);

    std::string host_;
    int port_ = 0;
    std::atomic<int> sdef_{-1};
    std::mutex command_lock_;
};

// Frames one JSON value: the header and the ASCII body.
std::string frame(const nlohmann::ordered_json& data, int slen = SLEN);

}  // namespace qv
