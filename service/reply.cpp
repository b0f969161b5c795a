#include "reply.h"

#include <cstdlib>
#include <cstring>

#include "builder.h"
#include "vantor.h"
#include "vantor_messages_generated.h"

namespace vantord
{

namespace wire = vantor::wire;

namespace
{

// The acknowledgement bodies never change, and nearly every publish is
// answered with one: built once instead of a table per reply. Refused,
// confirmed, stored; then the same with properties_dropped set. The
// first three are the codec's, byte for byte.
struct AckBodies {
    void *body[2][3] = {};
    size_t size[2][3] = {};

    AckBodies()
    {
        serialize_pubackmsg(false, &body[0][0], &size[0][0]);
        serialize_pubackmsg(true, &body[0][1], &size[0][1]);
        serialize_pubackmsg_ex(true, true, &body[0][2], &size[0][2]);
        for (int kind = 0; kind < 3; kind++) {
            vantor::codec::serialize_table(
                &body[1][kind], &size[1][kind],
                [kind](flatbuffers::FlatBufferBuilder &fbb) {
                    auto start = fbb.StartTable();
                    fbb.AddElement<uint8_t>(
                        wire::PubAckMsg::VT_PROPERTIES_DROPPED, 1, 0);
                    fbb.AddElement<uint8_t>(wire::PubAckMsg::VT_STORED,
                                            kind == 2 ? 1 : 0, 0);
                    fbb.AddElement<uint8_t>(wire::PubAckMsg::VT_ACK,
                                            kind != 0 ? 1 : 0, 0);
                    return flatbuffers::Offset<wire::PubAckMsg>(
                        fbb.EndTable(start));
                });
        }
    }
    ~AckBodies()
    {
        for (auto &row : body)
            for (void *b : row)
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

bool nothing_published(Outcome outcome)
{
    switch (outcome) {
    case Outcome::not_connected:
    case Outcome::invalid:
    case Outcome::overloaded:
    case Outcome::withdrawn:
    case Outcome::not_allowed:
    case Outcome::store_full:
    case Outcome::not_stored:
        return true;
    case Outcome::unconfirmed:
    case Outcome::lost:
    // Not error answers: an acknowledgement, a negative one included.
    case Outcome::confirmed:
    case Outcome::refused_by_broker:
    case Outcome::stored:
        return false;
    }
    return false;
}

Body Body::answer(const Answer &answer)
{
    if (answer.is_error)
        return errmsg(answer.code, answer.text,
                      nothing_published(answer.outcome));
    const AckBodies &acks = ack_bodies();
    int kind = answer.stored ? 2 : answer.ack ? 1 : 0;
    int dropped = answer.props_dropped ? 1 : 0;
    return Body(acks.body[dropped][kind], acks.size[dropped][kind],
                wire::kTypePuback, false);
}

Body Body::error(int16_t code, const char *text)
{
    return answer(Answer::error(code, text));
}

// Out of memory the serializers hand out nothing: the reply then goes
// with an empty body, which the client reads as a reply it cannot decode
// (a failure), never as success. Without not_published the body is the
// codec's, byte for byte.
Body Body::errmsg(int16_t code, const char *text, bool not_published)
{
    void *body = nullptr;
    size_t size = 0;
    if (!not_published) {
        serialize_errmsg(code, text, &body, &size);
    } else {
        size_t len = text != nullptr ? std::strlen(text) : 0;
        vantor::codec::serialize_table(
            &body, &size, [&](flatbuffers::FlatBufferBuilder &fbb) {
                auto message =
                    fbb.CreateString(text != nullptr ? text : "", len);
                auto start = fbb.StartTable();
                fbb.AddElement<int16_t>(wire::ErrMsg::VT_CODE, code, 0);
                fbb.AddOffset(wire::ErrMsg::VT_MESSAGE, message);
                fbb.AddElement<uint8_t>(wire::ErrMsg::VT_NOT_PUBLISHED, 1, 0);
                return flatbuffers::Offset<wire::ErrMsg>(fbb.EndTable(start));
            });
    }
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
