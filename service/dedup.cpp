#include "dedup.h"

namespace vantord
{

Dedup::Entry *Dedup::find(uint64_t key)
{
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void Dedup::begin(uint64_t key, Pub *pub, uint64_t digest)
{
    Entry &e = entries_[key];
    e.live = pub;
    e.digest = digest;
}

void Dedup::finish(uint64_t key, const Answer &answer, Time now)
{
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.live == nullptr)
        return;
    it->second.live = nullptr;
    it->second.answer = answer;
    answered_.push_back({now, key});
    expire(now);
}

void Dedup::forget(uint64_t key)
{
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.live != nullptr)
        entries_.erase(it);
}

void Dedup::expire(Time now)
{
    while (!answered_.empty() && (now - answered_.front().at > kRetention ||
                                  answered_.size() > kMaxAnswered)) {
        auto it = entries_.find(answered_.front().key);
        // A key answered, forgotten and used again is live now: keep it.
        if (it != entries_.end() && it->second.live == nullptr)
            entries_.erase(it);
        answered_.pop_front();
    }
    // After a burst the table's buckets would stay as large as it was.
    if (entries_.empty() && entries_.bucket_count() > 1024) {
        std::unordered_map<uint64_t, Entry>().swap(entries_);
        std::deque<Answered>().swap(answered_);
    }
}

} // namespace vantord
