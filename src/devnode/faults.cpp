#include "devnode/faults.h"

#include <charconv>
#include <cmath>
#include <map>

#include "common/errors.h"

namespace qv::devnode {
namespace {

const std::map<std::string, FaultKind, std::less<>> kKinds{
    {"late", FaultKind::Late},         {"close", FaultKind::Close},      {"bad-header", FaultKind::BadHeader},
    {"trickle", FaultKind::Trickle},   {"eof-body", FaultKind::EofBody}, {"bad-json", FaultKind::BadJson},
};

constexpr double kDefaultTricklePause = 0.002;

// Cuts "<rest><mark><suffix>" at the last mark; the suffix, or nullopt without the mark.
std::optional<std::string> cut_suffix(std::string& text, char mark) {
    const auto at = text.rfind(mark);
    if (at == std::string::npos) return std::nullopt;
    std::string suffix = text.substr(at + 1);
    text.resize(at);
    return suffix;
}

template <typename Number>
std::optional<Number> number(const std::string& text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Fault parse_fault(const std::string& text) {
    const auto refuse = [&](const std::string& why) { return ValueError("Invalid fault '" + text + "': " + why); };
    std::string rest = text;
    Fault fault;
    if (const auto times = cut_suffix(rest, '#')) {
        fault.times = number<int>(*times);
        if (!fault.times || *fault.times < 1) throw refuse("#TIMES must be a positive whole number");
    }
    if (const auto command = cut_suffix(rest, '@')) {
        if (command->empty()) throw refuse("@COMMAND needs a command name");
        fault.command = *command;
    }
    const auto seconds = cut_suffix(rest, ':');
    const auto kind = kKinds.find(rest);
    if (kind == kKinds.end()) throw refuse("unknown kind '" + rest + "'");
    fault.kind = kind->second;
    const bool timed = fault.kind == FaultKind::Late || fault.kind == FaultKind::Trickle;
    if (seconds) {
        const auto value = number<double>(*seconds);
        if (!timed) throw refuse("this kind takes no time");
        if (!value || !(*value >= 0) || std::isinf(*value)) throw refuse("SECONDS must be a non-negative number");
        fault.seconds = *value;
    } else if (fault.kind == FaultKind::Late) {
        throw refuse("late needs :SECONDS");
    } else if (fault.kind == FaultKind::Trickle) {
        fault.seconds = kDefaultTricklePause;
    }
    return fault;
}

std::optional<Fault> FaultPlan::take(const std::string& command) {
    const std::lock_guard lock(mutex_);
    for (auto& fault : faults_) {
        if (!fault.command.empty() && fault.command != command) continue;
        if (fault.times == 0) continue;
        if (fault.times) --*fault.times;
        return fault;
    }
    return std::nullopt;
}

}  // namespace qv::devnode
