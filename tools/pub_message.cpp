#include "pub_message.h"

#include <glib.h>

VantorMessage *pub_message(const PubOptions &options, std::string_view payload,
                           std::string *why)
{
    VantorMessage *msg = Vantor_message_new(options.topic.c_str(),
                                            payload.data(), payload.size());
    if (msg == nullptr) {
        *why = "Preparation fails: no memory";
        return nullptr;
    }
    char *error = nullptr; // the library's text, ours to g_free
    bool ok =
        Vantor_message_set_qos(msg, options.qos, &error) == VANTOR_OK &&
        Vantor_message_set_retain(msg, options.retain, &error) == VANTOR_OK &&
        Vantor_message_set_expiry(msg, options.expiry, &error) == VANTOR_OK &&
        (!options.has_content_type ||
         Vantor_message_set_content_type(msg, options.content_type.c_str(),
                                         &error) == VANTOR_OK) &&
        (!options.has_response_topic ||
         Vantor_message_set_response_topic(msg, options.response_topic.c_str(),
                                           &error) == VANTOR_OK) &&
        (!options.has_correlation_data ||
         Vantor_message_set_correlation_data(
             msg, options.correlation_data.data(),
             options.correlation_data.size(), &error) == VANTOR_OK);
    for (size_t i = 0; ok && i < options.user_properties.size(); i++)
        ok =
            Vantor_message_add_user_property(
                msg, options.user_properties[i].first.c_str(),
                options.user_properties[i].second.c_str(), &error) == VANTOR_OK;
    if (ok)
        return msg;
    *why = error != nullptr ? error : "Preparation fails";
    g_free(error);
    Vantor_message_free(msg);
    return nullptr;
}

std::string pub_properties_problem(const PubOptions &options)
{
    std::string why;
    VantorMessage *msg = pub_message(options, {}, &why);
    Vantor_message_free(msg);
    return why;
}
