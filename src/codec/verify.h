// Checks that a received body holds a well-formed table of the expected
// type before any reader touches it. The readers take no length and trust
// their input; everything that arrives from another process goes through
// one of these first. Internal: not exported from the library.
#ifndef VANTOR_CODEC_VERIFY_H
#define VANTOR_CODEC_VERIFY_H

#include <cstddef>

namespace vantor::codec
{

bool verify_pubmsg(const void *body, size_t len) noexcept;
bool verify_pubackmsg(const void *body, size_t len) noexcept;
bool verify_statusmsg(const void *body, size_t len) noexcept;
bool verify_errmsg(const void *body, size_t len) noexcept;

} // namespace vantor::codec

#endif
