#include "pub_options.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#include "exit_status.h"
#include "pub_message.h"
#include "wire.h"

namespace
{

constexpr const char *kSummary =
    "Publishes MQTT messages through the local vantor service (vantord,\n"
    "on " VANTOR_WIRE_SERVICE_URL "). One of -m, -f, -s, -l and -n gives\n"
    "the payload.";

constexpr const char *kDescription =
    "Each message is sent and its answer awaited before the next one; with\n"
    "--async up to --window messages are in flight at once. The first\n"
    "message that fails stops the publishing (with --async, the messages\n"
    "already in flight are still answered); with --keep-going the next one\n"
    "is sent all the same, and a last line says how many failed, for example\n"
    "  vantor-pub: 2 of 10 lines failed\n"
    "\n"
    "A vantord with a durable store may acknowledge a qos 1 or 2 message it\n"
    "only stored, to deliver it once the broker is reachable. Such a message\n"
    "counts as acknowledged; a last line says how many there were, e.g.\n"
    "  vantor-pub: 3 of 10 messages stored by vantord, not yet confirmed by "
    "the broker\n"
    "\n"
    "A failure is reported on stderr as the library's result name and, for\n"
    "a message sent without --async, the error text, for example\n"
    "  vantor-pub: VANTOR_SERVICE_ERROR_1: not connected to the MQTT broker\n"
    "When vantord could not be reached, a second line says why, for example\n"
    "  vantor-pub: vantord is not running: no socket "
    "at " VANTOR_WIRE_SERVICE_PATH "\n"
    "\n"
    "--expiry, --content-type, --user-property, --response-topic and\n"
    "--correlation-data set the MQTT 5 properties of every message, as\n"
    "mosquitto_pub's -D publish does. vantord sends them over MQTT 5; when\n"
    "its broker speaks MQTT 3.1.1 they are dropped and a last line says so.\n"
    "\n"
    "The broker is vantord's to connect to: its host and port are\n"
    "broker-host and broker-port in /etc/vantord.conf (see vantord.conf(5)).\n"
    "\n"
    "Exit status:\n"
    "  0   every message was acknowledged (also those vantord only stored)\n"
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

// The longest --repeat-delay: a day.
constexpr double kMaxRepeatDelay = 86400;

// What the option callbacks collect; GOption hands it to each of them.
struct Collected {
    // The message sources in the order given, as their short options:
    // "-m", "-n", ...
    std::vector<std::string> sources;
    std::string message; // -m
    std::string file;    // -f
    // --user-property, in the order given.
    std::vector<std::pair<std::string, std::string>> user_properties;
    bool help = false;
};

GQuark option_error_quark()
{
    return g_quark_from_static_string("vantor-pub-options");
}

// -m, -f, -s, -l and -n: each is counted, so that a second one is refused
// rather than silently replacing the first.
gboolean on_source(const char *name, const char *value, void *data, GError **)
{
    static const struct {
        const char *long_name;
        const char *short_name;
    } kNames[] = {
        {"--message", "-m"},      {"--file", "-f"},
        {"--stdin-file", "-s"},   {"--stdin-line", "-l"},
        {"--null-message", "-n"},
    };
    auto *got = static_cast<Collected *>(data);
    std::string source = name;
    for (const auto &n : kNames)
        if (source == n.long_name)
            source = n.short_name;
    got->sources.push_back(source);
    if (source == "-m")
        got->message = value;
    else if (source == "-f")
        got->file = value;
    return TRUE;
}

// --user-property NAME=VALUE, repeatable; the first '=' ends the name.
gboolean on_user_property(const char *, const char *value, void *data,
                          GError **error)
{
    const char *eq = std::strchr(value, '=');
    if (eq == nullptr) {
        g_set_error(error, option_error_quark(), 0,
                    "--user-property needs NAME=VALUE, not '%s'", value);
        return FALSE;
    }
    static_cast<Collected *>(data)->user_properties.emplace_back(
        std::string(value, size_t(eq - value)), std::string(eq + 1));
    return TRUE;
}

// -h alone asks for the help. mosquitto_pub's -h HOST names the broker,
// which vantor-pub never connects to itself.
gboolean on_help(const char *name, const char *value, void *data,
                 GError **error)
{
    if (value == nullptr) {
        static_cast<Collected *>(data)->help = true;
        return TRUE;
    }
    if (std::strcmp(name, "--help") == 0) {
        g_set_error(error, option_error_quark(), 0, "--help takes no value");
        return FALSE;
    }
    g_set_error(error, option_error_quark(), 0,
                "%s %s: vantor-pub publishes through vantord, which connects "
                "to the broker set as broker-host in /etc/vantord.conf (see "
                "vantord.conf(5)); -h alone shows the help",
                name, value);
    return FALSE;
}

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

// Seconds, fractions allowed, whatever the locale's decimal separator.
bool parse_seconds(const std::string &text, double *seconds)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    double v = g_ascii_strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0 || v > kMaxRepeatDelay)
        return false;
    *seconds = v;
    return true;
}

// A whole number of seconds that fits MQTT's four bytes, 0 excluded (the
// absence of an expiry).
bool parse_expiry(const std::string &text, uint32_t *seconds)
{
    if (text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 10)
        return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v == 0 || v > UINT32_MAX)
        return false;
    *seconds = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int pub_options_parse(int argc, char **argv, PubOptions *options)
{
    // GOption fills these; the strings are GLib's until take() frees them.
    // The topic and the message are taken as FILENAME arguments, which GLib
    // passes on byte for byte: as STRING it would convert them from the
    // locale's charset and refuse UTF-8 under the C locale.
    Collected got;
    char *topic = nullptr;
    char *repeat_delay = nullptr;
    int qos = 0;
    gboolean retain = FALSE;
    int repeat = 1;
    gboolean async = FALSE;
    int window = options->window;
    gboolean keep_going = FALSE;
    gboolean verbose = FALSE;
    gboolean debug = FALSE;
    gboolean quiet = FALSE;
    gboolean version = FALSE;
    char *expiry = nullptr;
    char *content_type = nullptr;
    char *response_topic = nullptr;
    char *correlation_data = nullptr;

    // Callback options take the address of their function as arg_data.
    auto source = reinterpret_cast<void *>(&on_source);
    constexpr int kNoArg = G_OPTION_FLAG_NO_ARG;
    constexpr int kBytes = G_OPTION_FLAG_FILENAME;
    const GOptionEntry entries[] = {
        {"topic", 't', 0, G_OPTION_ARG_FILENAME, &topic,
         "Topic to publish on (required)", "TOPIC"},
        {"message", 'm', kBytes, G_OPTION_ARG_CALLBACK, source,
         "Send TEXT as the message", "TEXT"},
        {"file", 'f', kBytes, G_OPTION_ARG_CALLBACK, source,
         "Send the contents of FILE as one message", "FILE"},
        {"stdin-file", 's', kNoArg, G_OPTION_ARG_CALLBACK, source,
         "Send all of stdin as one message", nullptr},
        {"stdin-line", 'l', kNoArg, G_OPTION_ARG_CALLBACK, source,
         "Send each line of stdin as a message (blank lines too)", nullptr},
        {"null-message", 'n', kNoArg, G_OPTION_ARG_CALLBACK, source,
         "Send a zero-length message", nullptr},
        {"qos", 'q', 0, G_OPTION_ARG_INT, &qos,
         "Quality of service: 0, 1 or 2 (default 0)", "QOS"},
        {"retain", 'r', 0, G_OPTION_ARG_NONE, &retain,
         "Ask the broker to retain the message", nullptr},
        {"repeat", 0, 0, G_OPTION_ARG_INT, &repeat,
         "Send the message COUNT times (not with -l)", "COUNT"},
        {"repeat-delay", 0, 0, G_OPTION_ARG_FILENAME, &repeat_delay,
         "Wait SECONDS (fractions too) between repeated messages", "SECONDS"},
        {"async", 0, 0, G_OPTION_ARG_NONE, &async,
         "Keep up to --window messages in flight", nullptr},
        {"window", 0, 0, G_OPTION_ARG_INT, &window,
         "Messages in flight with --async (default 64)", "N"},
        {"keep-going", 0, 0, G_OPTION_ARG_NONE, &keep_going,
         "Go on after a message that failed (-l, --repeat)", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
         "Print the result of every message on stdout", nullptr},
        {"debug", 'd', 0, G_OPTION_ARG_NONE, &debug,
         "Show the library's warnings on stderr", nullptr},
        {"quiet", 0, 0, G_OPTION_ARG_NONE, &quiet, "Print no error messages",
         nullptr},
        {"expiry", 0, 0, G_OPTION_ARG_FILENAME, &expiry,
         "MQTT 5 message expiry interval, in seconds", "SECONDS"},
        {"content-type", 0, 0, G_OPTION_ARG_FILENAME, &content_type,
         "MQTT 5 content type of the message", "TYPE"},
        {"user-property", 0, kBytes, G_OPTION_ARG_CALLBACK,
         reinterpret_cast<void *>(&on_user_property),
         "MQTT 5 user property (repeatable, kept in order)", "NAME=VALUE"},
        {"response-topic", 0, 0, G_OPTION_ARG_FILENAME, &response_topic,
         "MQTT 5 response topic", "TOPIC"},
        {"correlation-data", 0, 0, G_OPTION_ARG_FILENAME, &correlation_data,
         "MQTT 5 correlation data (the bytes of DATA)", "DATA"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version,
         "Print the version and exit", nullptr},
        {"help", 'h', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
         reinterpret_cast<void *>(&on_help), "Show the options and exit",
         nullptr},
        // mosquitto_pub's long name of -h HOST, refused the same way.
        {"host", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_CALLBACK,
         reinterpret_cast<void *>(&on_help), nullptr, "HOST"},
        {},
    };

    GOptionContext *context =
        g_option_context_new("-t TOPIC {-m TEXT|-f FILE|-s|-l|-n}");
    g_option_context_set_summary(context, kSummary);
    g_option_context_set_description(context, kDescription);
    // -h is ours: GOption's own would print the help for -h HOST too.
    g_option_context_set_help_enabled(context, FALSE);
    GOptionGroup *main_group =
        g_option_group_new(nullptr, nullptr, nullptr, &got, nullptr);
    g_option_group_add_entries(main_group, entries);
    g_option_context_set_main_group(context, main_group);
    GError *error = nullptr;
    bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    bool has_topic = topic != nullptr;
    take(topic, &options->topic);
    std::string delay_text;
    bool has_delay = repeat_delay != nullptr;
    take(repeat_delay, &delay_text);
    std::string expiry_text;
    bool has_expiry = expiry != nullptr;
    take(expiry, &expiry_text);
    options->has_content_type = content_type != nullptr;
    take(content_type, &options->content_type);
    options->has_response_topic = response_topic != nullptr;
    take(response_topic, &options->response_topic);
    options->has_correlation_data = correlation_data != nullptr;
    take(correlation_data, &options->correlation_data);
    if (!parsed) {
        std::string what = error->message;
        g_error_free(error);
        return usage_error(context, what.c_str());
    }
    if (got.help) {
        char *help = g_option_context_get_help(context, TRUE, nullptr);
        std::fputs(help, stdout);
        g_free(help);
        g_option_context_free(context);
        return 0;
    }
    if (version) {
        std::printf("vantor-pub %s\n", VANTOR_VERSION);
        g_option_context_free(context);
        return 0;
    }
    if (argc > 1)
        return usage_error(context, "unexpected argument; the message goes "
                                    "after -m");

    if (!has_topic)
        return usage_error(context, "a topic is required (-t)");
    if (got.sources.empty())
        return usage_error(context, "one of -m, -f, -s, -l and -n is needed");
    if (got.sources.size() > 1) {
        const std::string &a = got.sources[0], &b = got.sources[1];
        std::string what = "only one message source may be given: " +
                           (a == b ? a + " was given twice"
                                   : a + " and " + b + " were both given");
        return usage_error(context, what.c_str());
    }
    const std::string &from = got.sources[0];
    if (qos < 0 || qos > 2)
        return usage_error(context, "qos must be 0, 1 or 2");
    if (repeat < 1)
        return usage_error(context, "--repeat needs a count of 1 or more");
    if (repeat != 1 && from == "-l")
        return usage_error(context, "--repeat cannot be used with -l");
    if (has_delay && !parse_seconds(delay_text, &options->repeat_delay))
        return usage_error(context, "--repeat-delay needs a number of "
                                    "seconds from 0 to 86400");
    if (has_delay && from == "-l")
        return usage_error(context, "--repeat-delay cannot be used with -l");
    if (window < 1)
        return usage_error(context, "--window needs a count of 1 or more");
    if (has_expiry && !parse_expiry(expiry_text, &options->expiry))
        return usage_error(context, "--expiry needs a number of seconds from "
                                    "1 to 4294967295");
    options->user_properties = got.user_properties;
    // The properties are the library's to check, once for every message.
    std::string bad = pub_properties_problem(*options);
    if (!bad.empty())
        return usage_error(context, bad.c_str());

    if (from == "-m")
        options->source = PubSource::message;
    else if (from == "-f")
        options->source = PubSource::file;
    else if (from == "-s")
        options->source = PubSource::stdin_whole;
    else if (from == "-l")
        options->source = PubSource::stdin_lines;
    else
        options->source = PubSource::empty;
    options->message = got.message;
    options->file = got.file;
    options->qos = qos;
    options->retain = retain;
    options->repeat = repeat;
    options->async = async;
    options->window = window;
    options->keep_going = keep_going;
    options->verbose = verbose;
    options->debug = debug;
    options->quiet = quiet;
    g_option_context_free(context);
    return -1;
}
