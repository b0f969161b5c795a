#include "pub_sync.h"

#include <glib.h>

int pub_sync_send(Vantor *handle, const PubOptions &options,
                  const PubReport &report, size_t number,
                  std::string_view payload)
{
    char *error = nullptr; // the library's text, ours to g_free
    int result =
        Vantor_publish(handle, options.topic.c_str(), payload.data(),
                       payload.size(), options.qos, options.retain, &error);
    report.outcome(number, result, error);
    g_free(error);
    return result;
}
