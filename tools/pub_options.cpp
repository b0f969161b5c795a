#include "pub_options.h"

#include <cstdio>

#include <glib.h>

#include "exit_status.h"

namespace
{

constexpr const char *kSummary =
    "Publishes MQTT messages through the local vantor service (vantord,\n"
    "on ipc:///run/vantord/.reqsock). One of -m, -f, -s, -l and -n gives\n"
    "the payload.";

constexpr const char *kDescription =
    "Each message is sent and its answer awaited before the next one; with\n"
    "--async up to --window messages are in flight at once. The first\n"
    "message that fails stops the publishing (with --async, the messages\n"
    "already in flight are still answered).\n"
    "\n"
    "A failure is reported on stderr as the library's result name and, for\n"
    "a message sent without --async, the error text, for example\n"
    "  vantor-pub: VANTOR_SERVICE_ERROR_1: not connected to the MQTT broker\n"
    "When vantord could not be reached, a second line says why, for example\n"
    "  vantor-pub: vantord is not running: no socket at "
    "/run/vantord/.reqsock\n"
    "\n"
    "Exit status:\n"
    "  0   every message was acknowledged\n"
    "  1   VANTOR_FAILED: vantord is not running, did not answer in time,\n"
    "      this user may not use its socket, or another failure on this side\n"
    "  2   VANTOR_SERVICE_ERROR_1: vantord answered with error code 1\n"
    "      (not connected to the MQTT broker)\n"
    "  3   VANTOR_SERVICE_ERROR_2: error code 2 (invalid request: bad topic,\n"
    "      payload over vantord's limit)\n"
    "  4   VANTOR_SERVICE_ERROR_3: error code 3 (the broker did not confirm\n"
    "      in time, or vantord is overloaded)\n"
    "  5   VANTOR_REJECTED: the broker refused the message, vantord's allow\n"
    "      lists leave this user out, or vantord gave an answer of an\n"
    "      unexpected kind\n"
    "  64  the command line cannot be used\n"
    "  66  the file (-f) or standard input could not be read";

int usage_error(GOptionContext *context, const char *what)
{
    std::fprintf(stderr, "vantor-pub: %s\n", what);
    std::fprintf(stderr, "Try 'vantor-pub --help'.\n");
    g_option_context_free(context);
    return kExitUsage;
}

// Copies a GOption string into text and releases GLib's copy.
void take(char *value, std::string *text)
{
    if (value == nullptr)
        return;
    *text = value;
    g_free(value);
}

} // namespace

int pub_options_parse(int argc, char **argv, PubOptions *options)
{
    // GOption fills these; the strings are GLib's until take() frees them.
    // The topic and the message are taken as FILENAME arguments, which GLib
    // passes on byte for byte: as STRING it would convert them from the
    // locale's charset and refuse UTF-8 under the C locale.
    char *topic = nullptr;
    char *message = nullptr;
    char *file = nullptr;
    gboolean stdin_whole = FALSE;
    gboolean stdin_lines = FALSE;
    gboolean empty = FALSE;
    int qos = 0;
    gboolean retain = FALSE;
    int repeat = 1;
    gboolean async = FALSE;
    int window = options->window;
    gboolean verbose = FALSE;
    gboolean debug = FALSE;
    gboolean quiet = FALSE;

    const GOptionEntry entries[] = {
        {"topic", 't', 0, G_OPTION_ARG_FILENAME, &topic,
         "Topic to publish on (required)", "TOPIC"},
        {"message", 'm', 0, G_OPTION_ARG_FILENAME, &message,
         "Send TEXT as the message", "TEXT"},
        {"file", 'f', 0, G_OPTION_ARG_FILENAME, &file,
         "Send the contents of FILE as one message", "FILE"},
        {"stdin-file", 's', 0, G_OPTION_ARG_NONE, &stdin_whole,
         "Send all of stdin as one message", nullptr},
        {"stdin-line", 'l', 0, G_OPTION_ARG_NONE, &stdin_lines,
         "Send each line of stdin as a message (blank lines too)", nullptr},
        {"null-message", 'n', 0, G_OPTION_ARG_NONE, &empty,
         "Send a zero-length message", nullptr},
        {"qos", 'q', 0, G_OPTION_ARG_INT, &qos,
         "Quality of service: 0, 1 or 2 (default 0)", "QOS"},
        {"retain", 'r', 0, G_OPTION_ARG_NONE, &retain,
         "Ask the broker to retain the message", nullptr},
        {"repeat", 0, 0, G_OPTION_ARG_INT, &repeat,
         "Send the message COUNT times (not with -l)", "COUNT"},
        {"async", 0, 0, G_OPTION_ARG_NONE, &async,
         "Keep up to --window messages in flight", nullptr},
        {"window", 0, 0, G_OPTION_ARG_INT, &window,
         "Messages in flight with --async (default 64)", "N"},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
         "Print the result of every message on stdout", nullptr},
        {"debug", 'd', 0, G_OPTION_ARG_NONE, &debug,
         "Show the library's warnings on stderr", nullptr},
        {"quiet", 0, 0, G_OPTION_ARG_NONE, &quiet, "Print no error messages",
         nullptr},
        {},
    };

    GOptionContext *context =
        g_option_context_new("-t TOPIC {-m TEXT|-f FILE|-s|-l|-n}");
    g_option_context_set_summary(context, kSummary);
    g_option_context_set_description(context, kDescription);
    g_option_context_add_main_entries(context, entries, nullptr);
    GError *error = nullptr;
    // --help prints and exits inside the parse.
    bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    bool has_topic = topic != nullptr;
    bool has_message = message != nullptr;
    bool has_file = file != nullptr;
    take(topic, &options->topic);
    take(message, &options->message);
    take(file, &options->file);
    if (!parsed) {
        std::string what = error->message;
        g_error_free(error);
        return usage_error(context, what.c_str());
    }
    if (argc > 1)
        return usage_error(context, "unexpected argument; the message goes "
                                    "after -m");

    int sources =
        has_message + has_file + !!stdin_whole + !!stdin_lines + !!empty;
    if (!has_topic)
        return usage_error(context, "a topic is required (-t)");
    if (sources != 1)
        return usage_error(context,
                           "exactly one of -m, -f, -s, -l and -n is needed");
    if (qos < 0 || qos > 2)
        return usage_error(context, "qos must be 0, 1 or 2");
    if (repeat < 1)
        return usage_error(context, "--repeat needs a count of 1 or more");
    if (repeat != 1 && stdin_lines)
        return usage_error(context, "--repeat cannot be used with -l");
    if (window < 1)
        return usage_error(context, "--window needs a count of 1 or more");

    if (has_message)
        options->source = PubSource::message;
    else if (has_file)
        options->source = PubSource::file;
    else if (stdin_whole)
        options->source = PubSource::stdin_whole;
    else if (stdin_lines)
        options->source = PubSource::stdin_lines;
    else
        options->source = PubSource::empty;
    options->qos = qos;
    options->retain = retain;
    options->repeat = repeat;
    options->async = async;
    options->window = window;
    options->verbose = verbose;
    options->debug = debug;
    options->quiet = quiet;
    g_option_context_free(context);
    return -1;
}
