#include "pub_sync.h"

#include <string>

#include <glib.h>

#include "pub_message.h"

int pub_sync_send(Vantor *handle, const PubOptions &options, PubReport &report,
                  size_t number, std::string_view payload)
{
    if (options.has_properties()) {
        // With properties, through the message object; its outcome's text
        // is printed as Vantor_publish_ex's would be.
        std::string why;
        VantorMessage *msg = pub_message(options, payload, &why);
        if (msg == nullptr) {
            report.outcome(number, VANTOR_FAILED, 0, why.c_str());
            return VANTOR_FAILED;
        }
        VantorOutcome outcome;
        int result = Vantor_send(handle, msg, &outcome);
        Vantor_message_free(msg);
        report.outcome(number, result, outcome.flags,
                       result == VANTOR_OK ? nullptr : outcome.text);
        return result;
    }
    char *error = nullptr; // the library's text, ours to g_free
    unsigned ack_flags = 0;
    int result = Vantor_publish_ex(handle, options.topic.c_str(),
                                   payload.data(), payload.size(), options.qos,
                                   options.retain, &ack_flags, &error);
    report.outcome(number, result, ack_flags, error);
    g_free(error);
    return result;
}
