// Ways of keeping K publishes in flight against the same server: the
// library's Vantor_publish_async; a raw nng client doing the same work per
// request (its own context and aio, opened at the start and released at
// the end from the completion, as the library must), also in variants
// that end their jobs the library's way; and a raw client cycling a fixed
// pool of contexts, with no per-request setup at all. Every one starts the
// next publish from the completion of the last, through the same Pump.
#ifndef VANTOR_BENCH_ASYNC_CLIENTS_H
#define VANTOR_BENCH_ASYNC_CLIENTS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nng/nng.h>

#include "pump.h"
#include "vantor.h"

namespace vantor::bench
{

struct PublishArgs {
    const char *topic;
    std::vector<uint8_t> payload;
    int qos;
    bool retain;
};

struct RunResult {
    double seconds;
    long failures; // publishes that did not end acknowledged
};

// A run in two steps, so that it can be watched while its publishes are
// in flight: start() makes the first in_flight starts and returns; every
// completion then starts the next until total have started; wait() blocks
// until total have completed.
class LibraryRun
{
  public:
    LibraryRun(Vantor *handle, const PublishArgs &args, long total)
        : handle_(handle), args_(&args), pump_(total)
    {
    }
    void start(int in_flight);
    RunResult wait();

    // For the completions.
    Pump &counter()
    {
        return pump_;
    }
    bool start_one();

  private:
    Vantor *handle_;
    const PublishArgs *args_;
    Pump pump_;
    std::chrono::steady_clock::time_point t0_;
};

RunResult run_library(Vantor *handle, const PublishArgs &args, int in_flight,
                      long total);

// How a raw job ends after its reply: at once, in its last completion; or
// as the library's jobs do, finishing its own aio once more
// (nng_aio_finish) and ending in that extra run, which isolates what the
// extra run costs; or that way but keeping the aio for a later job instead
// of handing it to nng's reaper, to show what reusing aios would win back.
enum class RawEnding { at_once, extra_hop, extra_hop_reused_aio };

// The bytes that each raw job's own record takes from the heap, the part
// of a raw publish that is neither nng's nor the message's.
size_t raw_job_record_bytes();

// What a timed raw run saw of its requests, once it has ended.
struct ReplyTimes {
    // From the moment nng handed the request to the connection (when the
    // REQ socket would start its resend timer) to the reply, in seconds,
    // for every reply that came, in no particular order.
    std::vector<double> seconds;
    long never_came = 0; // sent, but no reply before the receive timeout
    long unsent = 0;     // never handed to the connection
    long refused = 0;    // replies that came but did not acknowledge
};

class RawRun
{
  public:
    RawRun(nng_socket sock, const std::vector<uint8_t> &request,
           RawEnding ending, long total)
        : sock_(sock), request_(&request), ending_(ending), pump_(total)
    {
    }
    void start(int in_flight);
    RunResult wait();

    // Times every reply and sorts the failures; call before start(), and
    // read the outcome with reply_times() after wait().
    void time_replies();
    ReplyTimes reply_times() const;
    bool timed() const
    {
        return timed_;
    }
    // From the completions of a timed run.
    void note_reply(std::chrono::steady_clock::time_point sent_at, bool came,
                    bool ok);
    void note_unsent()
    {
        unsent_.fetch_add(1, std::memory_order_relaxed);
    }

    // For the completions.
    Pump &counter()
    {
        return pump_;
    }
    bool start_one();
    RawEnding ending() const
    {
        return ending_;
    }
    // Requests that nng has taken for sending so far.
    long sent() const
    {
        return sent_.load(std::memory_order_relaxed);
    }
    void note_sent()
    {
        sent_.fetch_add(1, std::memory_order_relaxed);
    }

  private:
    nng_socket sock_;
    const std::vector<uint8_t> *request_;
    RawEnding ending_;
    Pump pump_;
    std::atomic<long> sent_{0};
    std::chrono::steady_clock::time_point t0_;

    bool timed_ = false;
    std::vector<double> seconds_; // sized for total, filled up to next_
    std::atomic<long> next_{0};
    std::atomic<long> never_came_{0}, unsent_{0}, refused_{0};
};

RunResult run_raw_per_request(nng_socket sock,
                              const std::vector<uint8_t> &request,
                              int in_flight, long total,
                              RawEnding ending = RawEnding::at_once);

// Its contexts and aios are made once, before anything is timed.
class RawPool
{
  public:
    RawPool(nng_socket sock, int size);
    ~RawPool();
    RawPool(const RawPool &) = delete;
    RawPool &operator=(const RawPool &) = delete;

    RunResult run(const std::vector<uint8_t> &request, long total);

  private:
    struct Slot;
    std::vector<Slot *> slots_;
};

} // namespace vantor::bench

#endif
