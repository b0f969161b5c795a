#include "pub_sync.h"

#include <glib.h>

int pub_sync_send(Vantor *handle, const PubOptions &options, PubReport &report,
                  size_t number, std::string_view payload)
{
    char *error = nullptr; // the library's text, ours to g_free
    unsigned ack_flags = 0;
    int result = Vantor_publish_ex(handle, options.topic.c_str(),
                                   payload.data(), payload.size(), options.qos,
                                   options.retain, &ack_flags, &error);
    report.outcome(number, result, ack_flags, error);
    g_free(error);
    return result;
}
