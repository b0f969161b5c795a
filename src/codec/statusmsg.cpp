// StatusMsg: the service's two status flags.
#include "vantor.h"

#include "builder.h"
#include "vantor_messages_generated.h"

using namespace vantor::codec;
using vantor::wire::StatusMsg;

extern "C" void serialize_statusmsg(bool flag1, bool flag2, void **out_buf,
                                    size_t *out_size)
{
    serialize_table(
        out_buf, out_size, [&](flatbuffers::FlatBufferBuilder &fbb) {
            // flag2 goes in first, which puts flag1 at the lower address.
            auto start = fbb.StartTable();
            fbb.AddElement<uint8_t>(StatusMsg::VT_FLAG2, flag2 ? 1 : 0, 0);
            fbb.AddElement<uint8_t>(StatusMsg::VT_FLAG1, flag1 ? 1 : 0, 0);
            return flatbuffers::Offset<StatusMsg>(fbb.EndTable(start));
        });
}

extern "C" int deserialize_statusmsg(const void *buf, bool *flag1, bool *flag2)
{
    if (buf == nullptr)
        return -1;
    auto msg = flatbuffers::GetRoot<StatusMsg>(buf);
    *flag1 = msg->flag1();
    *flag2 = msg->flag2();
    return 0;
}
