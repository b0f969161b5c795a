/*
 * Counts completions and posts a semaphore at the last one.
 */
#include "pump.h"

#include <cerrno>

namespace vantor::bench
{

Pump::Pump(long total) : total_(total)
{
    sem_init(&finished_, 0, 0);
}

Pump::~Pump()
{
    sem_destroy(&finished_);
}

void Pump::completed(bool ok)
{
    if (!ok)
        failed_.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the old count, so only the completion that reaches total_ posts.
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == total_)
        sem_post(&finished_);
}

void Pump::wait()
{
    while (sem_wait(&finished_) != 0 && errno == EINTR) {
    }
}

} // namespace vantor::bench
