#pragma once
// A small time-to-live cache with least-recently-used eviction, for answers of remote
// services that the pages ask for again and again.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace qv {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Holds at most `capacity` answers, each for `ttl` after it was stored. Only answers are
// stored: when computing one throws, the exception reaches the caller and nothing is
// kept. Safe to use from several threads; the lock is not held while an answer is
// computed, so two threads that miss the same key at once both compute it. Lookups
// scan the entries, which suits the handful of entries it is meant for.
template <class Key, class Value>
class TtlCache {
public:
    TtlCache(std::size_t capacity, std::chrono::steady_clock::duration ttl, SteadyClock clock = {})
        : capacity_(capacity), ttl_(ttl), clock_(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now)) {}

    template <class Compute>
    Value get(const Key& key, Compute&& compute) {
        {
            const std::lock_guard lock(mutex_);
            const auto it = find(key);
            if (it != entries_.end()) {
                if (clock_() - it->stored < ttl_) {
                    entries_.splice(entries_.begin(), entries_, it);
                    return it->value;
                }
                entries_.erase(it);
            }
        }
        Value value = std::forward<Compute>(compute)();
        const std::lock_guard lock(mutex_);
        if (const auto it = find(key); it != entries_.end()) {
            entries_.erase(it);  // stored by another thread meanwhile
        }
        entries_.push_front(Entry{key, value, clock_()});
        if (entries_.size() > capacity_) {
            entries_.pop_back();
        }
        return value;
    }

private:
    struct Entry {
        Key key;
        Value value;
        std::chrono::steady_clock::time_point stored;
    };

    typename std::list<Entry>::iterator find(const Key& key) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    }

    const std::size_t capacity_;
    const std::chrono::steady_clock::duration ttl_;
    const SteadyClock clock_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
};

}  // namespace qv
