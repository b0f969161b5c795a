// vantor-pub's command line, in mosquitto_pub's terms.
#ifndef VANTOR_TOOLS_PUB_OPTIONS_H
#define VANTOR_TOOLS_PUB_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Where the payloads come from; exactly one is chosen.
enum class PubSource {
    message,     // -m: the option's text
    file,        // -f: a whole file, as one message
    stdin_whole, // -s: all of standard input, as one message
    stdin_lines, // -l: one message per line of standard input
    empty,       // -n: a zero-length message
};

struct PubOptions {
    std::string topic;
    PubSource source = PubSource::message;
    std::string message; // -m
    std::string file;    // -f
    int qos = 0;
    bool retain = false;
    long repeat = 1;
    double repeat_delay = 0; // seconds between repeated messages
    bool async = false;
    int window = 64;
    bool keep_going = false; // on after a failed message
    bool verbose = false;
    bool debug = false;
    bool quiet = false;
    // The MQTT 5 properties, sent with every message (Vantor_send).
    uint32_t expiry = 0; // --expiry, seconds; 0: none
    bool has_content_type = false;
    std::string content_type;
    bool has_response_topic = false;
    std::string response_topic;
    bool has_correlation_data = false;
    std::string correlation_data;
    std::vector<std::pair<std::string, std::string>> user_properties;

    bool has_properties() const
    {
        return expiry != 0 || has_content_type || has_response_topic ||
               has_correlation_data || !user_properties.empty();
    }
};

// Fills *options from argv. Returns -1 when vantor-pub should go on, or the
// status to exit with: 0 after --help or --version, kExitUsage after a
// command line that cannot be used (already reported on stderr).
int pub_options_parse(int argc, char **argv, PubOptions *options);

#endif
