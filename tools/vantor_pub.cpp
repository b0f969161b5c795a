// vantor-pub: publishes MQTT messages through vantord, in the manner of
// mosquitto_pub. See --help for the options and the exit status.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <glib.h>
#include <vantor.h>

#include "cause.h"
#include "exit_status.h"
#include "json_reader.h"
#include "library_log.h"
#include "pub_async.h"
#include "pub_options.h"
#include "pub_report.h"
#include "pub_source.h"
#include "pub_sync.h"
#include "stats_view.h"

namespace
{

// --repeat-delay, before every message but the first.
void pause_before(size_t number, const PubOptions &options)
{
    if (number > 1 && options.repeat_delay > 0)
        std::this_thread::sleep_for(
            std::chrono::duration<double>(options.repeat_delay));
}

// Sends every payload of source on handle, stopping at the first failure
// unless --keep-going; returns the result of the first failure, or 0.
int publish_all(Vantor *handle, const PubOptions &options, PubReport &report,
                PayloadSource &source)
{
    std::string_view payload;
    size_t number = 0;
    if (!options.async) {
        int first_failure = VANTOR_OK;
        while (source.next(&payload)) {
            pause_before(++number, options);
            int result =
                pub_sync_send(handle, options, report, number, payload);
            if (result == VANTOR_OK)
                continue;
            if (first_failure == VANTOR_OK)
                first_failure = result;
            if (!options.keep_going)
                break;
        }
        return first_failure;
    }

    AsyncPublisher publisher(handle, options, report);
    while (source.next(&payload)) {
        pause_before(++number, options);
        if (!publisher.send(number, payload))
            break;
    }
    return publisher.finish();
}

// Adds, on a line of its own, why the publishing failed with result where
// what was printed does not say: why vantord could not be reached, or,
// under --async, where vantord's texts stay with the library, that its
// allow lists leave this user out. handle is NULL when it never connected.
void explain(Vantor *handle, int result, const PubOptions &options,
             const PubReport &report)
{
    if (options.quiet)
        return;
    if (result == VANTOR_FAILED) {
        report.cause(socket_cause());
        return;
    }
    if (result != VANTOR_REJECTED || !options.async || handle == nullptr)
        return;
    // vantord answers every request of a process its allow lists leave
    // out with its refusal; the library asks it with a status request,
    // which publishes nothing.
    report.cause(not_allowed_cause());
}

// Why vantord cannot log in to its broker, when its statistics say so:
// a stored message then waits for an operator, not for the network.
std::string login_refusal(Vantor *handle)
{
    char *json = nullptr;
    char *text = nullptr; // the library's texts, ours to g_free
    std::string why;
    if (Vantor_get_stats(handle, &json, &text) == VANTOR_OK) {
        JsonValue stats;
        if (json_read(json, &stats, nullptr))
            why = refused_login(stats);
    }
    g_free(json);
    g_free(text);
    return why;
}

} // namespace

int main(int argc, char **argv)
{
    PubOptions options;
    int status = pub_options_parse(argc, argv, &options);
    if (status >= 0)
        return status;
    library_log_setup("vantor-pub", options.debug);

    PayloadSource source;
    std::string why;
    if (!source.open(options, &why)) {
        if (!options.quiet)
            std::fprintf(stderr, "vantor-pub: %s\n", why.c_str());
        return kExitNoInput;
    }
    PubReport report(options, source.numbered());

    Vantor *handle = Vantor_new();
    char *error = nullptr; // the library's text, ours to g_free
    int result = Vantor_init(handle, &error);
    if (result != VANTOR_OK) {
        report.failure(result, error != nullptr ? error : "");
        g_free(error);
        Vantor_delete(handle);
        explain(nullptr, result, options, report);
        return result;
    }

    result = publish_all(handle, options, report, source);
    explain(handle, result, options, report);
    std::string login =
        report.stored() > 0 && !options.quiet ? login_refusal(handle) : "";
    Vantor_delete(handle);
    report.summary(login);
    if (result != VANTOR_OK)
        return result;
    if (!source.read_error().empty()) {
        if (!options.quiet)
            std::fprintf(stderr, "vantor-pub: %s\n",
                         source.read_error().c_str());
        return kExitNoInput;
    }
    return 0;
}
