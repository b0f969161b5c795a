// Keeps a number of asynchronous publishes outstanding until a total has
// completed. Each completion starts the next publish from the thread that
// completed it, so no thread of ours sits between a reply and the next
// request and every client is driven the same way.
#ifndef VANTOR_BENCH_PUMP_H
#define VANTOR_BENCH_PUMP_H

#include <atomic>

#include <semaphore.h>

namespace vantor::bench
{

class Pump
{
  public:
    explicit Pump(long total);
    ~Pump();
    Pump(const Pump &) = delete;
    Pump &operator=(const Pump &) = delete;

    // Takes the right to start one more publish; false once total have
    // been started.
    bool claim()
    {
        return claimed_.fetch_add(1, std::memory_order_relaxed) < total_;
    }

    // Counts one finished publish (from any thread, without blocking) and
    // wakes wait() after the last.
    void completed(bool ok);

    // Blocks until total publishes have completed.
    void wait();

    long failures() const
    {
        return failed_.load();
    }

    long total() const
    {
        return total_;
    }

  private:
    const long total_;
    std::atomic<long> claimed_{0};
    std::atomic<long> done_{0};
    std::atomic<long> failed_{0};
    sem_t finished_;
};

} // namespace vantor::bench

#endif
