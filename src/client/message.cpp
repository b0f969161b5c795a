// The message object and its setters. Each setter checks its value as MQTT
// 5 would (UTF-8 texts, the two-byte length of every property, a bounded
// count of user properties) and refuses a bad one with VANTOR_FAILED and a
// text saying why, leaving the message as it was. Nothing here logs: the
// words go to the caller. The topic itself is checked as Vantor_publish
// checks it: only that there is one; the service checks the rest.
#include "message.h"

#include <cstring>
#include <new>

#include <glib.h>

#include "report.h"
#include "wire.h"

using namespace vantor::client;

namespace
{

int refuse(char **error, const char *text) noexcept
{
    set_error(error, text);
    return VANTOR_FAILED;
}

bool is_utf8(const char *text, size_t len) noexcept
{
    return g_utf8_validate(text, static_cast<gssize>(len), nullptr);
}

// A refused text property: "Bad parameter: WHAT PROBLEM".
int refuse_text(char **error, const char *what, const char *problem) noexcept
{
    if (error != nullptr)
        *error = g_strdup_printf("Bad parameter: %s %s", what, problem);
    return VANTOR_FAILED;
}

// A property's text: UTF-8 of at most kMaxPropertySize bytes. NULL when
// it is fine, otherwise why not.
const char *text_problem(const char *text, size_t len) noexcept
{
    if (len > vantor::wire::kMaxPropertySize)
        return "is longer than 65535 bytes";
    if (!is_utf8(text, len))
        return "is not UTF-8";
    return nullptr;
}

// Runs set, which may run out of memory; "Preparation fails" then.
template <typename Set> int guarded(char **error, Set &&set) noexcept
{
    try {
        set();
        return VANTOR_OK;
    } catch (...) {
        return refuse(error, "Preparation fails: no memory");
    }
}

// Checks an optional text property and stores it (NULL clears it).
int set_text(VantorMessage *msg, const char *value, bool VantorMessage::*has,
             std::string VantorMessage::*field, const char *what,
             char **error) noexcept
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    if (value == nullptr) {
        msg->*has = false;
        (msg->*field).clear();
        return VANTOR_OK;
    }
    size_t len = std::strlen(value);
    if (const char *problem = text_problem(value, len))
        return refuse_text(error, what, problem);
    return guarded(error, [&] {
        msg->*field = std::string(value, len);
        msg->*has = true;
    });
}

} // namespace

namespace vantor::client
{

codec::PublishFields fields_of(const VantorMessage &msg,
                               std::vector<codec::UserPropertySpan> *spans)
{
    codec::PublishFields f;
    f.topic = {msg.topic.data(), msg.topic.size()};
    f.payload = {msg.payload.data(), msg.payload.size()};
    f.qos = msg.qos;
    f.retain = msg.retain;
    f.expiry = msg.expiry;
    f.has_content_type = msg.has_content_type;
    f.content_type = {msg.content_type.data(), msg.content_type.size()};
    f.has_response_topic = msg.has_response_topic;
    f.response_topic = {msg.response_topic.data(), msg.response_topic.size()};
    f.has_correlation_data = msg.has_correlation_data;
    f.correlation_data = {msg.correlation_data.data(),
                          msg.correlation_data.size()};
    f.payload_utf8 = msg.payload_utf8;
    if (!msg.user_properties.empty()) {
        spans->clear();
        spans->reserve(msg.user_properties.size());
        for (const auto &[name, value] : msg.user_properties)
            spans->push_back(
                {{name.data(), name.size()}, {value.data(), value.size()}});
        f.user_properties = spans->data();
        f.user_property_count = spans->size();
    }
    return f;
}

} // namespace vantor::client

extern "C" {

VantorMessage *Vantor_message_new(const char *topic, const void *payload,
                                  size_t payload_len)
{
    if (topic == nullptr || (payload == nullptr && payload_len != 0))
        return nullptr;
    try {
        auto *msg = new VantorMessage;
        msg->topic = topic;
        if (payload_len > 0)
            msg->payload.assign(static_cast<const char *>(payload),
                                payload_len);
        return msg;
    } catch (...) {
        return nullptr;
    }
}

void Vantor_message_free(VantorMessage *msg)
{
    delete msg;
}

int Vantor_message_set_qos(VantorMessage *msg, int qos, char **error)
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    if (qos < 0 || qos > 2)
        return refuse(error, "Bad parameter: qos is not 0, 1 or 2");
    msg->qos = qos;
    return VANTOR_OK;
}

int Vantor_message_set_retain(VantorMessage *msg, bool retain, char **error)
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    msg->retain = retain;
    return VANTOR_OK;
}

int Vantor_message_set_expiry(VantorMessage *msg, uint32_t seconds,
                              char **error)
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    msg->expiry = seconds;
    return VANTOR_OK;
}

int Vantor_message_set_content_type(VantorMessage *msg,
                                    const char *content_type, char **error)
{
    return set_text(msg, content_type, &VantorMessage::has_content_type,
                    &VantorMessage::content_type, "content type", error);
}

int Vantor_message_set_response_topic(VantorMessage *msg, const char *topic,
                                      char **error)
{
    if (msg != nullptr && topic != nullptr) {
        // A topic name, as MQTT 5 requires of it: never a filter.
        if (topic[0] == '\0')
            return refuse(error, "Bad parameter: response topic is empty");
        if (std::strpbrk(topic, "+#") != nullptr)
            return refuse(error,
                          "Bad parameter: response topic holds '+' or '#'");
    }
    return set_text(msg, topic, &VantorMessage::has_response_topic,
                    &VantorMessage::response_topic, "response topic", error);
}

int Vantor_message_set_correlation_data(VantorMessage *msg, const void *data,
                                        size_t len, char **error)
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    if (data == nullptr && len != 0)
        return refuse(error,
                      "Bad parameter: correlation data is NULL with a length");
    if (len > vantor::wire::kMaxPropertySize)
        return refuse(
            error,
            "Bad parameter: correlation data is longer than 65535 bytes");
    if (data == nullptr) {
        msg->has_correlation_data = false;
        msg->correlation_data.clear();
        return VANTOR_OK;
    }
    return guarded(error, [&] {
        msg->correlation_data.assign(static_cast<const char *>(data), len);
        msg->has_correlation_data = true;
    });
}

int Vantor_message_add_user_property(VantorMessage *msg, const char *name,
                                     const char *value, char **error)
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    if (name == nullptr || value == nullptr)
        return refuse(error, "Bad parameter: user property name or value is "
                             "NULL");
    if (msg->user_properties.size() >= vantor::wire::kMaxUserProperties)
        return refuse(error, "Bad parameter: more than 32 user properties");
    size_t name_len = std::strlen(name), value_len = std::strlen(value);
    if (const char *problem = text_problem(name, name_len))
        return refuse_text(error, "user property name", problem);
    if (const char *problem = text_problem(value, value_len))
        return refuse_text(error, "user property value", problem);
    return guarded(error, [&] {
        msg->user_properties.emplace_back(std::string(name, name_len),
                                          std::string(value, value_len));
    });
}

int Vantor_message_set_payload_utf8(VantorMessage *msg, bool utf8, char **error)
{
    if (msg == nullptr)
        return refuse(error, "Bad parameter: message is NULL");
    if (utf8 && !is_utf8(msg->payload.data(), msg->payload.size()))
        return refuse(error, "Bad parameter: payload is not UTF-8");
    msg->payload_utf8 = utf8;
    return VANTOR_OK;
}

} // extern "C"
