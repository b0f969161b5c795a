// ErrMsg: the service's refusal of a request, a code and a text.
#include "vantor.h"

#include "builder.h"
#include "publish.h"
#include "vantor_messages_generated.h"

using namespace vantor::codec;
using vantor::wire::ErrMsg;

extern "C" void serialize_errmsg(int16_t code, const char *message,
                                 void **out_buf, size_t *out_size)
{
    if (out_buf == nullptr || out_size == nullptr)
        return;
    *out_buf = nullptr;
    *out_size = 0;
    if (message == nullptr)
        message = "";
    size_t len = strlen(message);
    if (len > kMaxContent)
        return;

    serialize_table(out_buf, out_size,
                    [&](flatbuffers::FlatBufferBuilder &fbb) {
                        auto text = fbb.CreateString(message, len);
                        // The scalar goes in before the offset; that fixes the
                        // layout.
                        auto start = fbb.StartTable();
                        fbb.AddElement<int16_t>(ErrMsg::VT_CODE, code, 0);
                        fbb.AddOffset(ErrMsg::VT_MESSAGE, text);
                        return flatbuffers::Offset<ErrMsg>(fbb.EndTable(start));
                    });
}

extern "C" int deserialize_errmsg(const void *buf, int *code, char **message)
{
    if (buf == nullptr)
        return -1;
    auto msg = flatbuffers::GetRoot<ErrMsg>(buf);
    *code = msg->code();
    if (message != nullptr)
        *message = copy_string(msg->message());
    return 0;
}

bool vantor::codec::errmsg_not_published(const void *body) noexcept
{
    return flatbuffers::GetRoot<ErrMsg>(body)->not_published();
}
