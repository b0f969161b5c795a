// Publishing with Vantor_publish_async, keeping up to a window of messages
// in flight on one handle. Outcomes arrive on nng's threads, in any order.
#ifndef VANTOR_TOOLS_PUB_ASYNC_H
#define VANTOR_TOOLS_PUB_ASYNC_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include <vantor.h>

#include "pub_options.h"
#include "pub_report.h"

class AsyncPublisher
{
  public:
    // handle, options and report must outlive the publisher, and the
    // publisher must outlive every publish it started: call finish()
    // before Vantor_delete.
    AsyncPublisher(Vantor *handle, const PubOptions &options,
                   const PubReport &report);
    AsyncPublisher(const AsyncPublisher &) = delete;
    AsyncPublisher &operator=(const AsyncPublisher &) = delete;

    // Starts message number once fewer than the window are in flight.
    // Returns the result of the first message that has failed so far (0
    // while none has), and then starts nothing more.
    int send(size_t number, std::string_view payload);

    // Waits until every started message has its outcome; returns the
    // result of the first that failed, or 0.
    int finish();

  private:
    // One place in the window; its address is the user_data of the
    // publish that holds it.
    struct Slot {
        AsyncPublisher *owner;
        size_t number;
    };

    static void on_outcome(int result, void *user_data);
    void settle(Slot *slot, int result, const char *text);
    bool wait(std::unique_lock<std::mutex> &lock, size_t max_in_flight);

    Vantor *handle_;
    const PubOptions &options_;
    const PubReport &report_;
    std::mutex mu_;
    std::condition_variable settled_;
    std::vector<Slot> slots_;  // never resized: publishes point into it
    std::vector<Slot *> free_; // slots held by no publish
    int first_failure_ = VANTOR_OK;
};

#endif
