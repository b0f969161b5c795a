// Publishing with Vantor_publish_async_ex (Vantor_send_async for messages
// with properties), keeping up to a window of
// messages in flight on one handle. Outcomes arrive on nng's threads, in
// any order.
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
                   PubReport &report);
    AsyncPublisher(const AsyncPublisher &) = delete;
    AsyncPublisher &operator=(const AsyncPublisher &) = delete;

    // Starts message number once fewer than the window are in flight.
    // Returns false, having started nothing, once the publishing has
    // stopped: after a message that failed (unless --keep-going), or when
    // the outcomes stopped coming.
    bool send(size_t number, std::string_view payload);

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

    static void on_outcome(int result, unsigned ack_flags, void *user_data);
    // Vantor_send_async's, for messages with properties.
    static void on_sent(const VantorOutcome *outcome, void *user_data);
    // No more messages are to be started: after a failure (unless
    // --keep-going), or once the outcomes stopped coming.
    bool stopped() const;
    void settle(Slot *slot, int result, unsigned ack_flags, const char *text);
    bool wait(std::unique_lock<std::mutex> &lock, size_t max_in_flight);

    Vantor *handle_;
    const PubOptions &options_;
    PubReport &report_;
    std::mutex mu_;
    std::condition_variable settled_;
    std::vector<Slot> slots_;  // never resized: publishes point into it
    std::vector<Slot *> free_; // slots held by no publish
    int first_failure_ = VANTOR_OK;
    bool stalled_ = false; // the outcomes stopped coming
};

#endif
