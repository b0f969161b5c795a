// VantorMessage: a publication built once, then sent any number of times
// (Vantor_send, Vantor_send_async), also from several threads at once,
// since nothing changes it while it is sent.
#ifndef VANTOR_CLIENT_MESSAGE_H
#define VANTOR_CLIENT_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "publish.h"
#include "vantor.h"

struct VantorMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    uint32_t expiry = 0;
    bool has_content_type = false;
    std::string content_type;
    bool has_response_topic = false;
    std::string response_topic;
    bool has_correlation_data = false;
    std::string correlation_data;
    std::vector<std::pair<std::string, std::string>> user_properties;
    bool payload_utf8 = false;
};

namespace vantor::client
{

// What the message's request carries, pointing into the message; spans
// holds the user properties' pieces and must outlive the fields.
codec::PublishFields fields_of(const VantorMessage &msg,
                               std::vector<codec::UserPropertySpan> *spans);

} // namespace vantor::client

#endif
