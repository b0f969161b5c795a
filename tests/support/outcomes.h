// Collects the callbacks of asynchronous publishes, which arrive on nng's
// threads, and lets a test wait for them with a bound.
#ifndef VANTOR_TESTS_OUTCOMES_H
#define VANTOR_TESTS_OUTCOMES_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

class Outcomes
{
  public:
    // Pass as the callback, with a pointer to an Outcomes in user_data's
    // Tag.
    struct Tag {
        Outcomes *outcomes;
        int id;
    };

    static void callback(int result, void *user_data)
    {
        auto *tag = static_cast<Tag *>(user_data);
        Outcomes *self = tag->outcomes;
        std::lock_guard<std::mutex> lock(self->mu_);
        self->seen_.emplace_back(tag->id, result);
        self->cv_.notify_all();
    }

    bool wait_for(size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    }

    // (tag id, result) in the order the callbacks ran.
    std::vector<std::pair<int, int>> seen()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<int, int>> seen_;
};

#endif
