// A stand-in for vantord in a process of its own, so that a test can kill
// it with SIGKILL and start it again: it acknowledges every request, after
// a delay if asked, or never answers at all.
//
//   fault_service [--delay-ms N | --silent]
//
// It writes "ready" on stdout once it listens on the service endpoint and
// "received" at its first request. On SIGTERM it writes "requests N" (every
// copy it received, resends included) and exits 0.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "support/fake_service.h"

namespace
{

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    Request request;
};

// Requests wait here for their answer; a constant delay keeps them in
// order of their due time.
class Queue
{
  public:
    void push(Held held)
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_.push_back(std::move(held));
        cv_.notify_one();
    }

    // Answers each request when it is due, until stop().
    void answer(FakeService &svc)
    {
        const Bytes ack = puback(true);
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopping_) {
            if (held_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (Clock::now() < held_.front().due) {
                cv_.wait_until(lock, held_.front().due);
                continue;
            }
            Held next = std::move(held_.front());
            held_.pop_front();
            lock.unlock();
            svc.reply(next.request, ack);
            lock.lock();
        }
    }

    void stop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        cv_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Held> held_;
    bool stopping_ = false;
};

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    long delay_ms = 0;
    bool silent = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            delay_ms = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--delay-ms N | --silent]\n",
                         argv[0]);
            return 2;
        }
    }

    // A test that dies, or gives up on a hung close with _exit, must not
    // leave its service behind holding the test's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 1;

    // Blocked before any thread starts, so only sigwait below sees it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    FakeService svc;
    Queue queue;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    say("ready");

    std::thread answerer([&] { queue.answer(svc); });
    std::thread receiver([&] {
        while (!stop) {
            auto req = svc.receive(50);
            if (!req)
                continue;
            if (received++ == 0)
                say("received");
            if (!silent)
                queue.push({Clock::now() + std::chrono::milliseconds(delay_ms),
                            std::move(*req)});
        }
    });

    int sig = 0;
    sigwait(&term, &sig);
    stop = true;
    receiver.join();
    queue.stop();
    answerer.join();
    std::printf("requests %ld\n", received.load());
    std::fflush(stdout);
    return 0;
}
