/*
 * libvantor: publish MQTT messages through the local vantor service.
 *
 * This header compiles as C99 and as C++. Every function has C linkage and
 * no C++ exception ever leaves the library.
 *
 * Memory handed out by the library:
 * - buffers from the serialize_* functions and the strings and byte blocks
 *   that the deserialize_* functions copy out come from the C heap: release
 *   them with free().
 */
#ifndef VANTOR_H
#define VANTOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VANTOR_API __attribute__((visibility("default")))
#else
#define VANTOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Message codec
 *
 * The bodies exchanged with the service are FlatBuffers tables without a
 * file identifier. A serializer takes the field values, then out_buf and
 * out_size; it returns nothing, and *out_buf is NULL after the call when no
 * buffer could be made (callers preset it to NULL). A finished buffer's
 * length is always a multiple of 4.
 *
 * A reader takes the start of a buffer, without its length, and returns 0,
 * or -1 when buf is NULL (then no out-parameter is touched). Readers trust
 * the buffer: pass only complete buffers that the matching serializer
 * produced, or check a received body first.
 *
 * A string field that is absent from a buffer reads back as an empty
 * string, so a reader never hands out NULL for a string except when the
 * copy could not be allocated.
 * ------------------------------------------------------------------------ */

/*
 * Builds a publish request. topic must be a NUL-terminated string and
 * payload may be NULL only when payload_len is 0; a NULL topic, a NULL
 * payload with a non-zero length, or a message that would exceed the
 * 2^31-1 byte FlatBuffers limit is refused with *out_buf NULL and
 * *out_size 0. Only the low 16 bits of qos are stored.
 */
VANTOR_API void serialize_pubmsg(const char *topic, const void *payload,
                                 size_t payload_len, int qos, bool retain,
                                 void **out_buf, size_t *out_size);

/*
 * Reads a publish request. *topic receives a copy of the topic and
 * *payload a block holding a copy of the payload bytes (what malloc(0)
 * returns for an empty payload; left untouched when the field is absent,
 * with *payload_len 0). All five out-parameters must be valid.
 */
VANTOR_API int deserialize_pubmsg(const void *buf, char **topic, void **payload,
                                  size_t *payload_len, int *qos, bool *retain);

/* Builds a publish acknowledgement: 20 bytes when ack, 12 otherwise. */
VANTOR_API void serialize_pubackmsg(bool ack, void **out_buf, size_t *out_size);

/* Reads a publish acknowledgement; an absent flag reads as false. */
VANTOR_API int deserialize_pubackmsg(const void *buf, bool *ack);

/* Builds a status reply carrying the service's two flags. */
VANTOR_API void serialize_statusmsg(bool flag1, bool flag2, void **out_buf,
                                    size_t *out_size);

/* Reads a status reply; both flags are written, absent ones as false. */
VANTOR_API int deserialize_statusmsg(const void *buf, bool *flag1, bool *flag2);

/*
 * Builds an error reply. message is NUL-terminated; a NULL message is
 * written as an empty text.
 */
VANTOR_API void serialize_errmsg(int16_t code, const char *message,
                                 void **out_buf, size_t *out_size);

/*
 * Reads an error reply: *code always, then, when message is non-NULL, a
 * copy of the text (an empty one when the reply carried none).
 */
VANTOR_API int deserialize_errmsg(const void *buf, int *code, char **message);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_H */
