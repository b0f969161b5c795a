#include "dedup.h"

#include <utility>

namespace vantord
{

namespace
{

constexpr uint64_t kAnswered = 1;
constexpr uint32_t kRetentionMs = static_cast<uint32_t>(
    std::chrono::duration_cast<milliseconds>(Dedup::kRetention).count());

bool is_live(uint64_t state)
{
    return state != 0 && (state & kAnswered) == 0;
}

bool same(const Answer &a, const Answer &b)
{
    return a.is_error == b.is_error && a.ack == b.ack && a.code == b.code &&
           a.outcome == b.outcome && a.text == b.text && a.stored == b.stored &&
           a.props_dropped == b.props_dropped;
}

} // namespace

// ---------------------------------------------------------------- Index

size_t Dedup::Index::home(uint64_t key) const
{
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
}

size_t Dedup::Index::slot(uint64_t key, const Dedup &d) const
{
    if (slots_.empty())
        return 0;
    size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i] != kEmpty) {
        const Record &r = d.record(slots_[i]);
        if ((by_pid_ ? r.by_pid : r.by_conn) == key)
            return i;
        i = (i + 1) & mask;
    }
    return i;
}

void Dedup::Index::grow(const Dedup &d)
{
    std::vector<uint32_t> old;
    old.swap(slots_);
    bits_ = old.empty() ? 4 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, kEmpty);
    size_t mask = slots_.size() - 1;
    for (uint32_t seq : old) {
        if (seq == kEmpty)
            continue;
        const Record &r = d.record(seq);
        size_t i = home(by_pid_ ? r.by_pid : r.by_conn);
        while (slots_[i] != kEmpty)
            i = (i + 1) & mask;
        slots_[i] = seq;
    }
}

void Dedup::Index::insert(uint64_t key, uint32_t seq, const Dedup &d)
{
    // At most three quarters full.
    if ((used_ + 1) * 4 > slots_.size() * 3)
        grow(d);
    slots_[slot(key, d)] = seq;
    used_++;
}

void Dedup::Index::move(uint64_t key, uint32_t seq, const Dedup &d)
{
    size_t i = slot(key, d);
    if (!slots_.empty() && slots_[i] != kEmpty)
        slots_[i] = seq;
}

// Backward-shift deletion: every key stays reachable from its home slot
// without tombstones.
void Dedup::Index::erase(uint64_t key, const Dedup &d)
{
    size_t i = slot(key, d);
    if (slots_.empty() || slots_[i] == kEmpty)
        return;
    slots_[i] = kEmpty;
    used_--;
    size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
        const Record &r = d.record(slots_[j]);
        size_t k = home(by_pid_ ? r.by_pid : r.by_conn);
        // Stays when its home lies cyclically within (i, j].
        bool stays = i < j ? (k > i && k <= j) : (k > i || k <= j);
        if (stays)
            continue;
        slots_[i] = slots_[j];
        slots_[j] = kEmpty;
        i = j;
    }
}

void Dedup::Index::reset()
{
    std::vector<uint32_t>().swap(slots_);
    used_ = 0;
    bits_ = 0;
}

// ---------------------------------------------------------------- records

Dedup::Dedup()
{
    static_assert(sizeof(Record) == 32, "a record per publication");
}

Dedup::~Dedup() = default;

Dedup::Record &Dedup::record(uint32_t seq)
{
    uint32_t d = seq - base_;
    return blocks_[d / kBlock][d % kBlock];
}

const Dedup::Record &Dedup::record(uint32_t seq) const
{
    uint32_t d = seq - base_;
    return blocks_[d / kBlock][d % kBlock];
}

uint32_t Dedup::millis(Time t) const
{
    // Modulo 2^32: only differences of a few seconds are ever taken.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
}

bool Dedup::due(const Record &r, uint32_t now) const
{
    return now - static_cast<uint32_t>(r.state >> 32) > kRetentionMs;
}

uint8_t Dedup::intern(const Answer &answer)
{
    for (size_t i = 0; i < answers_.size(); i++) {
        if (same(answers_[i], answer))
            return static_cast<uint8_t>(i);
    }
    // The answers are vantord's own constants, a dozen or so; should
    // there ever be more, the last place is shared by the rest.
    if (answers_.size() < 256)
        answers_.push_back(answer);
    else
        answers_.back() = answer;
    return static_cast<uint8_t>(answers_.size() - 1);
}

uint32_t Dedup::lookup(uint64_t key) const
{
    // Connection keys have the top bit set, pid keys do not.
    const Index &index = (key >> 63) != 0 ? by_conn_ : by_pid_;
    return index.at(index.slot(key, *this));
}

uint32_t Dedup::push(const Record &r)
{
    // kEmpty means "none" in the indexes: that number holds a forgotten
    // record, which the front passes by.
    if (back_ == kEmpty)
        push({0, 0, 0, 0});
    uint32_t d = back_ - base_;
    if (d / kBlock == blocks_.size())
        blocks_.emplace_back(new Record[kBlock]);
    record(back_) = r;
    return back_++;
}

void Dedup::unindex(const Record &r)
{
    if (r.by_conn != 0)
        by_conn_.erase(r.by_conn, *this);
    if (r.by_pid != 0)
        by_pid_.erase(r.by_pid, *this);
}

void Dedup::pop_front()
{
    Record &r = record(front_);
    if (r.state != 0) {
        unindex(r);
        count_--;
        if ((r.state & kAnswered) != 0)
            answered_--;
    }
    front_++;
    if (release_if_empty())
        return;
    if (front_ - base_ == kBlock) {
        blocks_.erase(blocks_.begin());
        base_ += kBlock;
    }
}

bool Dedup::release_if_empty()
{
    if (front_ != back_)
        return false;
    // Nothing left: after a burst, every block goes back.
    blocks_.clear();
    by_conn_.reset();
    by_pid_.reset();
    base_ = front_;
    return true;
}

void Dedup::requeue_front()
{
    Record copy = record(front_);
    uint32_t seq = push(copy);
    if (copy.by_conn != 0)
        by_conn_.move(copy.by_conn, seq, *this);
    if (copy.by_pid != 0)
        by_pid_.move(copy.by_pid, seq, *this);
    record(front_).state = 0; // moved: it leaves no trace
    pop_front();
}

// ---------------------------------------------------------------- the API

std::optional<Dedup::Entry> Dedup::find(uint64_t key) const
{
    uint32_t seq = lookup(key);
    if (seq == kEmpty)
        return std::nullopt;
    const Record &r = record(seq);
    Entry e;
    e.digest = r.digest;
    if (is_live(r.state))
        e.live = reinterpret_cast<Outgoing *>(r.state);
    else
        e.answer = answers_[(r.state >> 8) & 0xff];
    return e;
}

void Dedup::begin(uint64_t by_conn, uint64_t by_pid, Outgoing *pub,
                  uint64_t digest)
{
    uint32_t seq =
        push({by_conn, by_pid, digest, reinterpret_cast<uint64_t>(pub)});
    by_conn_.insert(by_conn, seq, *this);
    if (by_pid != 0)
        by_pid_.insert(by_pid, seq, *this);
    count_++;
}

void Dedup::finish(uint64_t key, const Answer &answer, Time now)
{
    uint32_t seq = lookup(key);
    if (seq == kEmpty)
        return;
    record(seq).state = (uint64_t{millis(now)} << 32) |
                        (uint64_t{intern(answer)} << 8) | kAnswered;
    answered_++;
    expire(now);
}

void Dedup::recall(uint64_t by_pid, uint64_t digest, const Answer &answer,
                   Time answered)
{
    uint64_t state = (uint64_t{millis(answered)} << 32) |
                     (uint64_t{intern(answer)} << 8) | kAnswered;
    uint32_t seq = push({0, by_pid, digest, state});
    by_pid_.insert(by_pid, seq, *this);
    count_++;
    answered_++;
}

void Dedup::forget(uint64_t key)
{
    uint32_t seq = lookup(key);
    if (seq == kEmpty || !is_live(record(seq).state))
        return;
    Record &r = record(seq);
    unindex(r);
    r.state = 0;
    count_--;
    // Usually the one just filed: its place is taken by the next.
    if (seq == back_ - 1) {
        back_--;
        release_if_empty();
    }
}

void Dedup::expire(Time now)
{
    uint32_t ms = millis(now);
    auto goes = [&](const Record &r) {
        return r.state == 0 || ((r.state & kAnswered) != 0 &&
                                (due(r, ms) || answered_ > kMaxAnswered));
    };
    while (front_ != back_) {
        const Record &r = record(front_);
        if (goes(r)) {
            pop_front();
            continue;
        }
        // One in progress holds up nothing that could go behind it.
        if (!is_live(r.state) || front_ + 1 == back_ ||
            !goes(record(front_ + 1)))
            break;
        requeue_front();
    }
}

} // namespace vantord
