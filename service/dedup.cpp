#include "dedup.h"

namespace vantord
{

using Clock = std::chrono::steady_clock;

Dedup::Shard &Dedup::shard(uint64_t key)
{
    // Request ids count up on each connection; mix in the pipe id and take
    // high bits of a multiplicative hash so that neighbours spread out.
    uint64_t h = (key ^ (key >> 29)) * 0x9e3779b97f4a7c15ULL;
    return shards_[h >> 60];
}

void Dedup::expire(Shard &s, Clock::time_point now)
{
    while (!s.finished.empty() && (now - s.finished.front().at > kRetention ||
                                   s.finished.size() > kMaxFinishedPerShard)) {
        s.entries.erase(s.finished.front().key);
        s.finished.pop_front();
    }
}

Dedup::Seen Dedup::begin(uint64_t key, Answer *answer)
{
    Shard &s = shard(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto [it, inserted] = s.entries.try_emplace(key, Entry{false, {}});
    if (inserted)
        return Seen::fresh;
    if (!it->second.done)
        return Seen::in_flight;
    *answer = it->second.answer;
    return Seen::done;
}

Dedup::Seen Dedup::peek(uint64_t key, Answer *answer)
{
    Shard &s = shard(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end())
        return Seen::fresh;
    if (!it->second.done)
        return Seen::in_flight;
    *answer = it->second.answer;
    return Seen::done;
}

void Dedup::finish(uint64_t key, const Answer &answer)
{
    Shard &s = shard(key);
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end() || it->second.done)
        return;
    it->second = Entry{true, answer};
    s.finished.push_back({now, key});
    expire(s, now);
}

void Dedup::forget(uint64_t key)
{
    Shard &s = shard(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(key);
    if (it != s.entries.end() && !it->second.done)
        s.entries.erase(it);
}

} // namespace vantord
