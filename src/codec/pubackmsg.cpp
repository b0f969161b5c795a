// PubAckMsg: the service's answer to a publish request.
#include "vantor.h"

#include "builder.h"
#include "publish.h"
#include "vantor_messages_generated.h"

using namespace vantor::codec;
using vantor::wire::PubAckMsg;

extern "C" void serialize_pubackmsg_ex(bool ack, bool stored, void **out_buf,
                                       size_t *out_size)
{
    serialize_table(
        out_buf, out_size, [&](flatbuffers::FlatBufferBuilder &fbb) {
            auto start = fbb.StartTable();
            fbb.AddElement<uint8_t>(PubAckMsg::VT_STORED, stored ? 1 : 0, 0);
            fbb.AddElement<uint8_t>(PubAckMsg::VT_ACK, ack ? 1 : 0, 0);
            return flatbuffers::Offset<PubAckMsg>(fbb.EndTable(start));
        });
}

extern "C" void serialize_pubackmsg(bool ack, void **out_buf, size_t *out_size)
{
    serialize_pubackmsg_ex(ack, false, out_buf, out_size);
}

extern "C" int deserialize_pubackmsg_ex(const void *buf, bool *ack,
                                        bool *stored)
{
    if (buf == nullptr)
        return -1;
    const PubAckMsg *msg = flatbuffers::GetRoot<PubAckMsg>(buf);
    *ack = msg->ack();
    *stored = msg->stored();
    return 0;
}

extern "C" int deserialize_pubackmsg(const void *buf, bool *ack)
{
    if (buf == nullptr)
        return -1;
    *ack = flatbuffers::GetRoot<PubAckMsg>(buf)->ack();
    return 0;
}

bool vantor::codec::puback_properties_dropped(const void *body) noexcept
{
    return flatbuffers::GetRoot<PubAckMsg>(body)->properties_dropped();
}
