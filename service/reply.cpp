#include "reply.h"

#include <cstdlib>
#include <cstring>

#include "vantor.h"

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

// The acknowledgement bodies never change, and nearly every publish is
// answered with one: built once instead of a table per reply. Refused,
// confirmed, stored.
struct AckBodies {
    void *body[3] = {};
    size_t size[3] = {};

    AckBodies()
    {
        serialize_pubackmsg(false, &body[0], &size[0]);
        serialize_pubackmsg(true, &body[1], &size[1]);
        serialize_pubackmsg_ex(true, true, &body[2], &size[2]);
    }
    ~AckBodies()
    {
        for (void *b : body)
            std::free(b);
    }
};

const AckBodies &ack_bodies()
{
    static const AckBodies bodies;
    return bodies;
}

} // namespace

Body::Body(Body &&other) noexcept
    : data_(other.data_), size_(other.size_), type_(other.type_),
      owned_(other.owned_)
{
    other.owned_ = false;
}

Body::~Body()
{
    if (owned_)
        std::free(const_cast<void *>(data_));
}

Body Body::answer(const Answer &answer)
{
    if (answer.is_error)
        return error(answer.code, answer.text);
    const AckBodies &acks = ack_bodies();
    int i = answer.stored ? 2 : answer.ack ? 1 : 0;
    return Body(acks.body[i], acks.size[i], wire::kTypePuback, false);
}

// Out of memory the serializers hand out nothing: the reply then goes
// with an empty body, which the client reads as a reply it cannot decode
// (a failure), never as success.
Body Body::error(int16_t code, const char *text)
{
    void *body = nullptr;
    size_t size = 0;
    serialize_errmsg(code, text, &body, &size);
    return Body(body, body != nullptr ? size : 0, wire::kTypeError, true);
}

Body Body::status(bool connected, bool accepting)
{
    void *body = nullptr;
    size_t size = 0;
    serialize_statusmsg(connected, accepting, &body, &size);
    return Body(body, body != nullptr ? size : 0, wire::kTypeStatus, true);
}

Body Body::text_body(const std::string &text, uint16_t type)
{
    void *body = std::malloc(text.empty() ? 1 : text.size());
    if (body != nullptr)
        std::memcpy(body, text.data(), text.size());
    return Body(body, body != nullptr ? text.size() : 0, type, true);
}

Body Body::stats(const std::string &text)
{
    return text_body(text, wire::kTypeStats);
}

Body Body::dead_letters(const std::string &text)
{
    return text_body(text, wire::kTypeDeadLetters);
}

} // namespace vantord
