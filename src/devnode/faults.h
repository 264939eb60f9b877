#pragma once
// Misbehaviour on request, so that a wallet's handling of broken servers can be tested
// against a real process. A fault is written KIND[:SECONDS][@COMMAND][#TIMES]:
//
//   late:S       the reply leaves S seconds late
//   close        the connection is closed instead of replying
//   bad-header   the reply's header is not a number
//   trickle[:S]  the reply goes out one byte at a time, S seconds apart (default 0.002)
//   eof-body     the header and half the body go out, then the connection is closed
//   bad-json     the reply's body is not JSON
//
// @COMMAND limits the fault to one command's replies; #TIMES to its first TIMES uses.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::devnode {

enum class FaultKind { Late, Close, BadHeader, Trickle, EofBody, BadJson };

struct Fault {
    FaultKind kind = FaultKind::Close;
    double seconds = 0;
    std::string command;       // empty: every command
    std::optional<int> times;  // nullopt: without end
};

// Throws qv::ValueError naming the problem.
Fault parse_fault(const std::string& text);

class FaultPlan {
public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<Fault> faults) : faults_(std::move(faults)) {}

    // The first fault that applies to a reply to `command`, counting one use of it.
    std::optional<Fault> take(const std::string& command);

private:
    std::mutex mutex_;
    std::vector<Fault> faults_;
};

}  // namespace qv::devnode
