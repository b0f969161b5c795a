#include "verify.h"

#include "vantor_messages_generated.h"

namespace vantor::codec
{

namespace
{

template <typename Table> bool verify(const void *body, size_t len) noexcept
{
    if (body == nullptr || len == 0)
        return false;
    flatbuffers::Verifier verifier(static_cast<const uint8_t *>(body), len);
    return verifier.VerifyBuffer<Table>(nullptr);
}

} // namespace

bool verify_pubmsg(const void *body, size_t len) noexcept
{
    return verify<wire::PubMsg>(body, len);
}

bool verify_pubackmsg(const void *body, size_t len) noexcept
{
    return verify<wire::PubAckMsg>(body, len);
}

bool verify_statusmsg(const void *body, size_t len) noexcept
{
    return verify<wire::StatusMsg>(body, len);
}

bool verify_errmsg(const void *body, size_t len) noexcept
{
    return verify<wire::ErrMsg>(body, len);
}

} // namespace vantor::codec
