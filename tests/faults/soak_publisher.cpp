// One client of the soak test (scripts/soak.sh): publishes asynchronously
// through libvantor for a given time, at a given rate with a bounded
// number in flight, and counts the outcome of every publish.
//
//   soak_publisher ID SECONDS RATE WINDOW OUT
//
// Message n goes to topic soak/ID with payload "ID:n" at qos n % 3. OUT
// receives one line "ack ID:n QOS" per acknowledged publish, then a line
//   summary id=ID started=S outcomes=O missing=M duplicate=D r0=.. r5=..
// where rK counts the outcomes with result K and missing the publishes
// whose outcome never came. The exit status is 0 when every publish got
// exactly one outcome.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "vantor.h"

namespace
{

using Clock = std::chrono::steady_clock;

// A publish's outcome can come long after it started when the broker is
// away: vantord answers within its confirmation timeout, and the client
// gives up after its own 3 s receive timeout at the latest.
constexpr std::chrono::seconds kSettle{20};

struct Run {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> begun;    // by message number: started
    std::vector<uint8_t> outcomes; // by message number: outcomes seen
    std::vector<uint32_t> acked;   // message numbers acknowledged
    long results[6] = {};
    long done = 0;
    long started = 0;
};

Run run;

void on_outcome(int result, void *user_data)
{
    auto n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_data));
    std::lock_guard<std::mutex> lock(run.mu);
    if (run.outcomes[n] < 255)
        run.outcomes[n]++;
    if (result >= 0 && result <= 5)
        run.results[result]++;
    if (result == VANTOR_OK)
        run.acked.push_back(n);
    run.done++;
    run.cv.notify_all();
}

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ID SECONDS RATE WINDOW OUT\n", argv[0]);
        return 2;
    }
    const std::string id = argv[1];
    const auto seconds = std::chrono::seconds(std::atol(argv[2]));
    const long rate = std::atol(argv[3]);
    const long window = std::atol(argv[4]);
    FILE *out = std::fopen(argv[5], "w");
    if (out == nullptr || rate <= 0 || window <= 0) {
        std::fprintf(stderr, "soak_publisher: bad arguments\n");
        return 2;
    }
    // Every refusal while the broker is away logs a warning.
    g_log_set_default_handler(quiet, nullptr);

    const std::string topic = "soak/" + id;
    const size_t capacity = size_t(rate) * size_t(seconds.count() + 1);
    run.outcomes.assign(capacity, 0);
    run.begun.assign(capacity, 0);

    Vantor *v = Vantor_new();
    char *error = nullptr;
    // vantord may still be starting: retry the dial for a while.
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Vantor_init(v, &error) != VANTOR_OK) {
        g_free(error);
        error = nullptr;
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "soak_publisher %s: no service\n", id.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const auto start = Clock::now();
    const auto end = start + seconds;
    const auto period = std::chrono::nanoseconds(1000000000L / rate);
    long failed_starts = 0;
    uint32_t n = 0;
    for (; n < capacity && Clock::now() < end; n++) {
        std::this_thread::sleep_until(start + n * period);
        {
            std::unique_lock<std::mutex> lock(run.mu);
            run.cv.wait(lock, [&] { return run.started - run.done < window; });
            run.started++;
            run.begun[n] = 1;
        }
        std::string payload = id + ":" + std::to_string(n);
        int rc = Vantor_publish_async(
            v, topic.c_str(), payload.data(), payload.size(), int(n % 3), false,
            on_outcome, reinterpret_cast<void *>(uintptr_t(n)), &error);
        if (rc != VANTOR_OK) {
            // Never started, so no outcome will come.
            g_free(error);
            error = nullptr;
            std::lock_guard<std::mutex> lock(run.mu);
            run.started--;
            run.begun[n] = 0;
            failed_starts++;
        }
    }

    std::unique_lock<std::mutex> lock(run.mu);
    run.cv.wait_for(lock, kSettle, [&] { return run.done >= run.started; });
    long missing = 0, duplicate = 0;
    for (uint32_t k = 0; k < n; k++) {
        missing += run.begun[k] && run.outcomes[k] == 0;
        duplicate += run.outcomes[k] > 1;
    }
    for (uint32_t k : run.acked)
        std::fprintf(out, "ack %s:%u %u\n", id.c_str(), k, k % 3);
    std::fprintf(out,
                 "summary id=%s started=%ld outcomes=%ld missing=%ld "
                 "duplicate=%ld failed_starts=%ld",
                 id.c_str(), run.started, run.done, missing, duplicate,
                 failed_starts);
    for (int r = 0; r <= 5; r++)
        std::fprintf(out, " r%d=%ld", r, run.results[r]);
    std::fprintf(out, "\n");
    std::fclose(out);
    lock.unlock();

    Vantor_delete(v);
    return missing == 0 && duplicate == 0 ? 0 : 1;
}
