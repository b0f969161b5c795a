/*
 * libvantor: publish MQTT messages through the local vantor service.
 *
 * This header compiles as C99 and as C++. Every function has C linkage and
 * no C++ exception ever leaves the library.
 *
 * Memory handed out by the library:
 * - error texts (char **error) come from GLib: release them with g_free().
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
 * Client
 *
 * A Vantor handle is one connection to the local vantor service on
 * ipc:///run/vantord/.reqsock. Create it with Vantor_new, connect it with
 * Vantor_init and release it with Vantor_delete; the caller owns it until
 * then.
 *
 * Operations return a result code. On failure they log one warning through
 * g_log (NULL domain) and, where they take an `error` out-parameter
 * (char **, may be NULL), store a new text in it that the caller releases
 * with g_free. On success the variable is left untouched, and a text it
 * already holds is never read or freed: initialise it to NULL and free it
 * after each failure.
 * ------------------------------------------------------------------------ */

typedef struct Vantor Vantor;

enum {
    VANTOR_OK = 0,              /* done, acknowledged, or (async) started */
    VANTOR_FAILED = 1,          /* failure on this side or in the exchange */
    VANTOR_SERVICE_ERROR_1 = 2, /* the service refused with error code 1 */
    VANTOR_SERVICE_ERROR_2 = 3, /* ... with error code 2 */
    VANTOR_SERVICE_ERROR_3 = 4, /* ... with error code 3 */
    VANTOR_REJECTED = 5         /* refused, or a reply of an unexpected kind */
};

/* The service's status, filled only when Vantor_get_status returns 0. */
typedef struct VantorStatus {
    int32_t flag2; /* the service accepts publications (0 or 1) */
    int32_t flag1; /* the service is connected to its broker (0 or 1) */
} VantorStatus;

/*
 * Receives the outcome of an asynchronous publish, exactly once per started
 * publish while `initialized` is set. It runs on one of nng's threads,
 * possibly before Vantor_publish_async has returned, so it must not block
 * for long.
 */
typedef void (*VantorPublishCallback)(int result, void *user_data);

/*
 * Set by every successful Vantor_init, cleared by every Vantor_delete (of
 * any handle, also NULL). While it is clear, asynchronous publishes still
 * finish and release everything but call no callback. Read-only for
 * callers.
 */
extern VANTOR_API bool initialized;

/* A new, unconnected handle; never NULL (GLib aborts when out of memory). */
VANTOR_API Vantor *Vantor_new(void);

/*
 * Opens the handle's socket and dials the service; fails when nobody
 * listens. Calling it again on a handle that already holds a socket closes
 * the earlier socket first, so a failed attempt can be retried.
 */
VANTOR_API int Vantor_init(Vantor *self, char **error);

/* Closes the connection and frees the handle; NULL is allowed. */
VANTOR_API void Vantor_delete(Vantor *self);

/* Maps a service error code to a result: 1, 2, 3 give 2, 3, 4; others 5. */
VANTOR_API int convert_error_code(int code);

/*
 * Asks the service for its status. Blocks for at most about 3 s each way.
 * On an error reply, *error receives the service's own text (an empty one
 * when the reply carried none).
 */
VANTOR_API int Vantor_get_status(Vantor *self, VantorStatus *status,
                                 char **error);

/*
 * Publishes one message and waits for the service's answer: 0 when it was
 * acknowledged, 5 when refused, 2 to 4 for a service error (with the
 * service's text in *error), 1 for any failure on this side. topic must not
 * be NULL and payload may be NULL only when payload_len is 0 (both refused
 * with "Bad parameter"); qos is 0, 1 or 2. One handle carries one
 * synchronous call at a time.
 */
VANTOR_API int Vantor_publish(Vantor *self, const char *topic,
                              const void *payload, size_t payload_len, int qos,
                              bool retain, char **error);

/*
 * Starts a publish and returns without waiting: 0 when started (the
 * outcome then reaches callback, which may be NULL), 1 when the start
 * failed (callback is never called, *error says why). topic and payload are
 * copied before the call returns. Any number may be outstanding on one
 * handle.
 */
VANTOR_API int Vantor_publish_async(Vantor *self, const char *topic,
                                    const void *payload, size_t payload_len,
                                    int qos, bool retain,
                                    VantorPublishCallback callback,
                                    void *user_data, char **error);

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
