// vantor-status: shows whether vantord is connected to its broker (the
// status flag flag1) and accepting publications (flag2), and why it is not
// connected; or its statistics.
#include <cstdio>
#include <string>

#include <glib.h>
#include <vantor.h>

#include "cause.h"
#include "exit_status.h"
#include "json_reader.h"
#include "library_log.h"
#include "result_name.h"
#include "stats_view.h"
#include "wire.h"

namespace
{

constexpr const char *kSummary =
    "Asks the local vantor service (vantord, on " VANTOR_WIRE_SERVICE_URL ")\n"
    "for its status and prints its two flags:\n"
    "  connected to the broker: yes|no   (flag1)\n"
    "  accepting publications: yes|no    (flag2)\n"
    "When it is not connected, the lines between say since when and why.\n"
    "With --stats or --json it prints vantord's statistics instead; with\n"
    "--dead-letters, --requeue-dead or --purge-dead it lists or handles the\n"
    "publications vantord's store set aside (root and vantord's user only).";

constexpr const char *kDescription =
    "When vantord could not be reached, a second line after the failure\n"
    "says why, for example\n"
    "  vantor-status: vantord is not running: no socket "
    "at " VANTOR_WIRE_SERVICE_PATH "\n"
    "\n"
    "Exit status:\n"
    "  0   vantord answered (with --check or --wait: and both flags are yes)\n"
    "  1   VANTOR_FAILED: vantord is not running, did not answer in time,\n"
    "      this user may not use its socket, or another failure on this side\n"
    "  2-4 VANTOR_SERVICE_ERROR_1..3: vantord answered with error code 1 to 3\n"
    "      (with --stats or --json, 3: this vantord has no statistics)\n"
    "  5   VANTOR_REJECTED: vantord's allow lists leave this user out, or\n"
    "      vantord gave an answer of an unexpected kind\n"
    "  6   with --check or --wait: a flag is no\n"
    "  64  the command line cannot be used";

// Between two attempts of --wait: short beside the wait, long beside a
// query.
constexpr gulong kRetryMicroseconds = 100 * 1000;

struct StatusOptions {
    gboolean check = FALSE;
    int wait_seconds = 0;
    gboolean debug = FALSE;
    gboolean quiet = FALSE;
    gboolean version = FALSE;
    gboolean stats = FALSE;
    gboolean json = FALSE;
    gboolean dead_letters = FALSE;
    char *requeue_dead = nullptr; // g_free
    char *purge_dead = nullptr;   // g_free
};

// Returns -1 to go on, or the status to exit with.
int parse(int argc, char **argv, StatusOptions *options)
{
    const GOptionEntry entries[] = {
        {"check", 'c', 0, G_OPTION_ARG_NONE, &options->check,
         "Exit with status 6 unless both flags are yes", nullptr},
        {"wait", 'w', 0, G_OPTION_ARG_INT, &options->wait_seconds,
         "Ask until both flags are yes, up to SECONDS (over 0 implies -c)",
         "SECONDS"},
        {"debug", 'd', 0, G_OPTION_ARG_NONE, &options->debug,
         "Show the library's warnings on stderr", nullptr},
        {"quiet", 0, 0, G_OPTION_ARG_NONE, &options->quiet,
         "Print nothing, only set the exit status", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &options->version,
         "Print the version and exit", nullptr},
        {"stats", 's', 0, G_OPTION_ARG_NONE, &options->stats,
         "Print vantord's statistics instead of its status", nullptr},
        {"json", 'j', 0, G_OPTION_ARG_NONE, &options->json,
         "Print vantord's statistics as the JSON text it sent", nullptr},
        {"dead-letters", 0, 0, G_OPTION_ARG_NONE, &options->dead_letters,
         "List the publications vantord's store set aside", nullptr},
        {"requeue-dead", 0, 0, G_OPTION_ARG_STRING, &options->requeue_dead,
         "Put a dead letter (or all) back at the end of the queue", "ID|all"},
        {"purge-dead", 0, 0, G_OPTION_ARG_STRING, &options->purge_dead,
         "Delete a dead letter (or all)", "ID|all"},
        {},
    };
    GOptionContext *context = g_option_context_new(nullptr);
    g_option_context_set_summary(context, kSummary);
    g_option_context_set_description(context, kDescription);
    g_option_context_add_main_entries(context, entries, nullptr);
    GError *error = nullptr;
    const char *problem = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        problem = error->message;
    else if (options->version) {
        std::printf("vantor-status %s\n", VANTOR_VERSION);
        g_option_context_free(context);
        return 0;
    } else if (argc > 1)
        problem = "unexpected argument";
    else if (options->wait_seconds < 0)
        problem = "--wait needs a number of seconds, 0 or more";
    else if ((options->stats || options->json) &&
             (options->check || options->wait_seconds > 0))
        problem = "--stats and --json cannot be used with --check or --wait";
    else if ((options->dead_letters ? 1 : 0) +
                     (options->requeue_dead != nullptr ? 1 : 0) +
                     (options->purge_dead != nullptr ? 1 : 0) >
                 1 ||
             ((options->dead_letters || options->requeue_dead != nullptr ||
               options->purge_dead != nullptr) &&
              (options->stats || options->json || options->check ||
               options->wait_seconds > 0)))
        problem = "--dead-letters, --requeue-dead and --purge-dead go alone";
    if (problem != nullptr)
        std::fprintf(stderr, "vantor-status: %s\nTry 'vantor-status --help'.\n",
                     problem);
    if (error != nullptr)
        g_error_free(error);
    g_option_context_free(context);
    if (problem != nullptr)
        return kExitUsage;
    if (options->wait_seconds > 0)
        options->check = TRUE;
    return -1;
}

// One status query on a handle of its own, so that each attempt of --wait
// dials afresh. On failure *error receives the library's text (g_free).
int query(VantorStatus *status, char **error)
{
    Vantor *handle = Vantor_new();
    int result = Vantor_init(handle, error);
    if (result == VANTOR_OK)
        result = Vantor_get_status(handle, status, error);
    Vantor_delete(handle);
    return result;
}

bool ready(const VantorStatus &status)
{
    return status.flag1 != 0 && status.flag2 != 0;
}

// One stats query on a handle of its own. On success *json receives the
// text vantord sent, on failure *error the library's text (both g_free).
int query_stats(char **json, char **error)
{
    Vantor *handle = Vantor_new();
    int result = Vantor_init(handle, error);
    if (result == VANTOR_OK)
        result = Vantor_get_stats(handle, json, error);
    Vantor_delete(handle);
    return result;
}

// --stats and --json.
int show_stats(const StatusOptions &options)
{
    char *json = nullptr;
    char *error = nullptr;
    int result = query_stats(&json, &error);
    if (result != VANTOR_OK) {
        const char *text = error != nullptr ? error : "(no text)";
        // Only a vantord that does not know the request calls an empty
        // one invalid.
        if (!options.quiet && result == VANTOR_SERVICE_ERROR_2)
            std::fprintf(stderr,
                         "vantor-status: statistics are not supported by "
                         "this vantord (%s: %s)\n",
                         result_name(result), text);
        else if (!options.quiet)
            std::fprintf(stderr, "vantor-status: %s: %s\n", result_name(result),
                         text);
        g_free(error);
        return result;
    }

    int status = 0;
    if (options.json) {
        if (!options.quiet)
            std::printf("%s\n", json);
    } else {
        JsonValue stats;
        size_t where = 0;
        if (json_read(json, &stats, &where) &&
            stats.kind == JsonValue::Kind::object) {
            if (!options.quiet)
                std::fputs(stats_readable(stats).c_str(), stdout);
        } else {
            if (!options.quiet)
                std::fprintf(stderr,
                             "vantor-status: the statistics vantord sent are "
                             "not a JSON object (at byte %zu)\n",
                             where);
            status = VANTOR_REJECTED;
        }
    }
    g_free(json);
    return status;
}

// --dead-letters, --requeue-dead and --purge-dead: the command goes to the
// running vantord, which holds its store.
int dead_letters(const StatusOptions &options)
{
    std::string command = options.requeue_dead != nullptr
                              ? std::string("requeue ") + options.requeue_dead
                          : options.purge_dead != nullptr
                              ? std::string("purge ") + options.purge_dead
                              : std::string("list");
    char *reply = nullptr;
    char *error = nullptr;
    Vantor *handle = Vantor_new();
    int result = Vantor_init(handle, &error);
    if (result == VANTOR_OK)
        result = Vantor_dead_letters(handle, command.c_str(), &reply, &error);
    Vantor_delete(handle);
    if (result != VANTOR_OK) {
        const char *text = error != nullptr ? error : "(no text)";
        if (!options.quiet)
            std::fprintf(stderr, "vantor-status: %s: %s\n", result_name(result),
                         text);
        if (!options.quiet && result == VANTOR_FAILED) {
            std::string why = socket_cause();
            if (!why.empty())
                std::fprintf(stderr, "vantor-status: %s\n", why.c_str());
        }
        g_free(error);
        return result;
    }
    if (!options.quiet)
        std::fputs(reply, stdout);
    g_free(reply);
    return 0;
}

// The lines that say why vantord is not connected, from its statistics;
// none when it has none to give. *login receives why the broker refuses
// vantord's login, empty when it does not.
std::string why_not_connected(std::string *login)
{
    char *json = nullptr;
    char *error = nullptr;
    std::string lines;
    if (query_stats(&json, &error) == VANTOR_OK) {
        JsonValue stats;
        if (json_read(json, &stats, nullptr)) {
            lines = not_connected_lines(stats);
            *login = refused_login(stats);
        }
    }
    g_free(json);
    g_free(error);
    return lines;
}

} // namespace

int main(int argc, char **argv)
{
    StatusOptions options;
    int exit_status = parse(argc, argv, &options);
    if (exit_status >= 0)
        return exit_status;
    library_log_setup("vantor-status", options.debug);
    if (options.stats || options.json)
        return show_stats(options);
    if (options.dead_letters || options.requeue_dead != nullptr ||
        options.purge_dead != nullptr) {
        int status = dead_letters(options);
        g_free(options.requeue_dead);
        g_free(options.purge_dead);
        return status;
    }

    gint64 deadline =
        g_get_monotonic_time() + gint64(options.wait_seconds) * G_USEC_PER_SEC;
    VantorStatus status = {};
    char *error = nullptr; // the library's text, ours to g_free
    int result;
    for (;;) {
        result = query(&status, &error);
        if (result == VANTOR_OK && (!options.check || ready(status)))
            break;
        if (g_get_monotonic_time() >= deadline)
            break;
        g_free(error);
        error = nullptr;
        g_usleep(kRetryMicroseconds);
    }

    if (result != VANTOR_OK) {
        if (!options.quiet) {
            std::fprintf(stderr, "vantor-status: %s: %s\n", result_name(result),
                         error != nullptr ? error : "(no text)");
            // A refusal by the allow lists is vantord's text above; what
            // kept vantord out of reach only the socket file tells.
            std::string why = result == VANTOR_FAILED ? socket_cause() : "";
            if (!why.empty())
                std::fprintf(stderr, "vantor-status: %s\n", why.c_str());
        }
        g_free(error);
        return result;
    }
    if (!options.quiet) {
        // --check and --wait answer scripts, which want the flags only.
        std::string why, login;
        if (!status.flag1 && !options.check)
            why = why_not_connected(&login);
        // A login the broker refuses waits for an operator: said first.
        if (!login.empty())
            std::printf("vantord cannot log in to its broker: %s\n",
                        login.c_str());
        // VantorStatus holds flag2 first; print them by meaning.
        std::printf("connected to the broker: %s\n",
                    status.flag1 ? "yes" : "no");
        std::fputs(why.c_str(), stdout);
        std::printf("accepting publications: %s\n",
                    status.flag2 ? "yes" : "no");
    }
    if (options.check && !ready(status))
        return kExitNotReady;
    return 0;
}
