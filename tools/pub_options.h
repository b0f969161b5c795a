// vantor-pub's command line, in mosquitto_pub's terms.
#ifndef VANTOR_TOOLS_PUB_OPTIONS_H
#define VANTOR_TOOLS_PUB_OPTIONS_H

#include <string>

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
};

// Fills *options from argv. Returns -1 when vantor-pub should go on, or the
// status to exit with: 0 after --help or --version, kExitUsage after a
// command line that cannot be used (already reported on stderr).
int pub_options_parse(int argc, char **argv, PubOptions *options);

#endif
