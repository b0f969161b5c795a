/*
 * libvantor: publish MQTT messages through the local vantor service.
 *
 * A program links libvantor.so.0 (pkg-config name: vantor), connects a
 * handle to the service vantord and publishes a topic, a payload, a qos
 * and a retain flag, either waiting for the answer (Vantor_publish) or
 * receiving it later through a callback (Vantor_publish_async). vantord
 * owns the one MQTT connection to the broker; the library never speaks
 * MQTT itself. See libvantor(3) for the same contract with an example.
 *
 * This header compiles as C99 and as C++. Every function has C linkage and
 * no C++ exception ever leaves the library. Only the names declared here
 * are exported.
 *
 * Memory handed out by the library:
 * - error texts (char **error) come from GLib: release them with g_free()
 *   (from <glib.h>; `pkg-config --cflags --libs vantor` and CMake's
 *   vantor::vantor bring GLib along for that).
 * - buffers from the serialize_* functions and the strings and byte blocks
 *   that the deserialize_* functions copy out come from the C heap: release
 *   them with free().
 * - a handle from Vantor_new is released with Vantor_delete only.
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
 * A Vantor handle is one connection to the local vantor service, an nng
 * REQ0 socket dialling the fixed endpoint ipc:///run/vantord/.reqsock.
 * Create it with Vantor_new, connect it with Vantor_init and release it
 * with Vantor_delete; the caller owns it until then.
 *
 * Timeouts. Every exchange with the service, synchronous or asynchronous,
 * waits at most 3000 ms to hand its request to the connection and then at
 * most 3000 ms for the reply; while it waits for the reply, nng resends
 * the request every 1000 ms (vantord answers a resent request once and
 * never publishes it twice). A synchronous call therefore returns within
 * about 3 s once it is connected, and within about 6 s in the worst case
 * (the service went away and nng is still redialling). A handle left
 * without a connection for 1000 ms starts dialling afresh, and again every
 * 1000 ms until one is made, so that a restarted service is reached even
 * when nng itself stopped redialling; a request waiting meanwhile is
 * resent on the new connection. None of these times can be changed.
 *
 * Failures. Operations return a result code (below). On failure they log
 * one warning through GLib: g_log with the NULL (default) domain and
 * G_LOG_LEVEL_WARNING, on the thread that saw the failure, naming the
 * step that failed (for example "nng_dial failed: 6"). Where they take an
 * `error` out-parameter (char **, may be NULL) they also store a new text
 * in it, which the caller releases with g_free. On success the variable
 * is left untouched, and a text it already holds is never read or freed:
 * initialise it to NULL and free it after each failure. One exception: a
 * publication the service refused (VANTOR_REJECTED from a negative
 * acknowledgement) logs nothing and leaves *error untouched.
 *
 * The texts the library itself stores in *error:
 *   "Initialization fails"   Vantor_init: NULL handle, the socket could
 *                            not be opened, or the dial failed (most
 *                            often: vantord is not running), or a child
 *                            of fork() (see Processes)
 *   "Bad parameter"          NULL handle, NULL topic, NULL payload with a
 *                            non-zero length, qos not 0 to 2, NULL status
 *                            or stats
 *   "Preparation fails"      no memory for the request (or, for an
 *                            asynchronous publish, for its context, e.g.
 *                            on a handle that was never initialised, or
 *                            in a child of fork())
 *   "Serialization fails"    the publish request could not be encoded
 *                            (over FlatBuffers' 2 GiB limit, no memory)
 *   "Sending fails"          the request was not sent within 3000 ms, or
 *                            the handle is not connected (also in a child
 *                            of fork())
 *   "Receiving fails"        no reply within 3000 ms
 *   "Bad reply"              a reply without its type, or of a type that
 *                            does not answer the request
 *   "Deserialization fails"  a reply whose body does not decode (for
 *                            Vantor_get_stats: is not UTF-8 text of 1 to
 *                            65536 bytes without NUL)
 * After an error reply from the service (results 2 to 5 other than a
 * refusal) *error holds the service's own text, as it stands (an empty
 * text when the reply carried none).
 *
 * The warnings go to GLib's default handler (standard error, "WARNING **")
 * unless the program installs its own, for example
 *   g_log_set_handler(NULL, G_LOG_LEVEL_WARNING, handler, data);
 * Note that with G_DEBUG=fatal-warnings, or g_log_set_always_fatal
 * including warnings, every failure aborts the program.
 *
 * Threads. Different handles may be used from different threads at the
 * same time. One handle carries one synchronous call (Vantor_publish,
 * Vantor_publish_ex, Vantor_get_status, Vantor_get_stats) at a time: use one
 * handle per thread or serialise the calls. Vantor_publish_async and
 * Vantor_publish_async_ex may be called on one handle from any number of
 * threads at once, also while a synchronous call runs on it.
 * Vantor_send_async may be called as Vantor_publish_async; Vantor_send is
 * a synchronous call. Vantor_init and Vantor_delete must not run at the
 * same time as any other call on the same handle. The codec functions
 * keep no state and may be called from any thread.
 *
 * The library takes two locks of its own. The first is a mutex per
 * handle over its list of asynchronous publishes in flight, which lets
 * Vantor_delete wait for their answers and cut off the rest. It is held for a
 * few pointer updates when a publish starts and when its exchange ends, and
 * while Vantor_delete or a repeated Vantor_init looks at the list or closes the
 * contexts still on it (nng_ctx_close returns without waiting); the wait of
 * up to 100 ms for the answers does not hold it. It is never held while a
 * callback runs, so a callback may start asynchronous publishes and sends, use
 * messages and the codec, and call Vantor_delete (of its own handle too)
 * without deadlock; it must not make a synchronous call, which would wait
 * for nng on one of nng's own few threads. The second is one mutex for
 * the process over the table of sockets kept dialled (see Timeouts),
 * held for a table update when a handle opens or closes its socket, when
 * its connection comes or goes and when its redial is due: never on a
 * publish's way, never while a callback runs. Everything else is nng's
 * own locking.
 *
 * Processes. A handle does not survive fork(), and nng cannot be used at
 * all in a child of a process that has used it: a child must exec (or
 * leave publishing to another process) and use a handle of the new
 * program. The library notices a call in such a child (it compares the
 * process id with that of the first Vantor_init) and fails it with
 * VANTOR_FAILED and a warning "process CHILD is a fork() of process
 * PARENT, which uses nng: nng cannot be used here", instead of letting nng
 * end the child: Vantor_init with "Initialization fails", Vantor_publish,
 * Vantor_publish_ex, Vantor_get_status and Vantor_get_stats with "Sending
 * fails", Vantor_publish_async and Vantor_publish_async_ex with
 * "Preparation fails" (after the argument checks). Vantor_send and
 * Vantor_send_async log nothing there either: their texts are "Sending
 * fails: process CHILD is a fork() ..." and "Preparation fails: process
 * CHILD is a fork() ...", with VANTOR_NOT_PUBLISHED. Vantor_delete in the
 * child logs the same warning and frees only the handle's memory; the
 * parent's connection is left as it was.
 *
 * The library stays loaded once loaded (it is linked with -z nodelete):
 * a socket close that nng does not finish in time goes on in a thread of
 * its own (see Vantor_delete), which must never run unmapped code.
 * ------------------------------------------------------------------------ */

typedef struct Vantor Vantor;

/*
 * Result codes. Every function that returns int in the client part returns
 * one of these (convert_error_code maps onto 2 to 5).
 */
enum {
    /* Done. Vantor_publish: the service acknowledged the publication
     * (what that means depends on qos, see Vantor_publish).
     * Vantor_publish_async: started; the outcome follows in the callback.
     * Vantor_get_status: *status is filled. Vantor_get_stats: *stats is
     * set. */
    VANTOR_OK = 0,
    /* Failure on this side or in the exchange: bad parameter, no service,
     * a timeout, no memory, a reply that does not decode. When the request
     * had been sent, nothing is known about whether the publication
     * reached the broker. */
    VANTOR_FAILED = 1,
    /* The service answered with error code 1: it is not connected to its
     * broker (also when the connection did not come back within 2500 ms
     * while the publication waited to be sent), or it is shutting down.
     * Nothing was published. */
    VANTOR_SERVICE_ERROR_1 = 2,
    /* Error code 2: the request is invalid (bad topic: empty, not UTF-8,
     * holding NUL, '+' or '#', over 65535 bytes; qos; payload over the
     * service's limit). Nothing was published. */
    VANTOR_SERVICE_ERROR_2 = 3,
    /* Error code 3: the broker has not confirmed the publication in time
     * (within 2500 ms, before the connection to the broker was lost, or
     * before the service stopped; the message may still be delivered), or
     * the service is overloaded: its outbox is full, or the publication
     * waited 2500 ms behind others without being sent (then nothing was
     * published). The service's text says which. */
    VANTOR_SERVICE_ERROR_3 = 4,
    /* The broker refused the publication (an MQTT 5 reason code of 0x80 or
     * more; a negative acknowledgement), or the service answered with an
     * error code other than 1 to 3, or with a reply of an unexpected type
     * ("Bad reply"). vantord answers every request of a process its allow
     * lists leave out with error code 4 ("not allowed: uid N is not on
     * vantord's allow lists (allow-uid, allow-gid)" in *error); nothing
     * is published then. */
    VANTOR_REJECTED = 5
};

/*
 * The service's status, filled only when Vantor_get_status returns
 * VANTOR_OK. Note the order: the first member is flag2.
 */
typedef struct VantorStatus {
    int32_t flag2; /* the service accepts publications (0 or 1): it is
                      connected to its broker and not shutting down */
    int32_t flag1; /* the service is connected to its broker (0 or 1) */
} VantorStatus;

/*
 * Receives the outcome of an asynchronous publish: result is VANTOR_OK,
 * VANTOR_FAILED, VANTOR_SERVICE_ERROR_1..3 or VANTOR_REJECTED, with the
 * meanings above, and user_data is what was passed to
 * Vantor_publish_async. The service's error text is not passed on.
 *
 * It is called at most once per started publish, and exactly once while
 * `initialized` stays set. It runs on one of nng's threads, never from
 * inside Vantor_publish_async itself but possibly before that call has
 * returned; callbacks of different publishes may run at the same time
 * and in any order. It must not block for long, since it holds up one of
 * nng's few worker threads: starting another asynchronous publish from it
 * is fine, a synchronous call from it is not.
 */
typedef void (*VantorPublishCallback)(int result, void *user_data);

/*
 * Process-wide, not per handle. Set by every successful Vantor_init,
 * cleared by every Vantor_delete (of any handle, also NULL); a failed
 * Vantor_init leaves it as it was. While it is clear, asynchronous
 * publishes still finish and release everything but call no callback:
 * outcomes that arrive then are lost, also those of publishes started on
 * another handle that is still open. Vantor_send_async's callbacks do not
 * depend on it. Read-only for callers.
 */
extern VANTOR_API bool initialized;

/*
 * A new, unconnected handle; never NULL (GLib aborts when out of memory).
 * Release it with Vantor_delete, also when Vantor_init failed.
 */
VANTOR_API Vantor *Vantor_new(void);

/*
 * Opens the handle's socket, sets the timeouts above and dials the
 * service; the dial is synchronous and fails at once when nobody listens
 * on ipc:///run/vantord/.reqsock. Returns VANTOR_OK (and sets
 * `initialized`) or VANTOR_FAILED with "Initialization fails" (also for a
 * NULL self). Once connected, the connection comes back by itself should
 * the service restart. A process that the service's allow lists leave out
 * still connects; each of its requests then ends with VANTOR_REJECTED.
 *
 * Calling it again on a handle that already holds a socket closes the
 * earlier socket first, so a failed attempt can be retried; asynchronous
 * publishes still waiting on the earlier socket then end as failed
 * exchanges (VANTOR_FAILED), and the close goes as for Vantor_delete but
 * without waiting for answers (with publishes in flight, on a thread of
 * its own, within 2 s). A socket left by a failed attempt is released
 * by the retry or by Vantor_delete.
 */
VANTOR_API int Vantor_init(Vantor *self, char **error);

/*
 * Clears `initialized`, closes the connection and frees the handle; NULL
 * is allowed (and still clears `initialized`). Asynchronous publishes
 * still waiting on the handle end without calling their callbacks
 * (Vantor_send_async's sends are each told, see there), but a
 * callback already under way may still be running when this returns, so
 * keep what its user_data points to alive a moment longer, or wait for
 * every outstanding outcome before calling this.
 *
 * With asynchronous publishes in flight it first waits up to 100 ms for
 * their answers (nng 1.5 can hang closing a socket while replies arrive),
 * then closes the socket on the calling thread; that takes well under a
 * millisecond, and no thread is started. Publishes still unanswered after
 * the 100 ms, or a synchronous call that gave up on its reply, mean that
 * replies may still be on their way: then the publishes are cut off and
 * the socket closes on a thread of the library's own, which this waits
 * for at most 2 s in all; a close that takes longer goes on in that
 * thread, and should nng never finish it, the thread and the socket stay
 * until the process ends.
 *
 * Called from a publish callback (of this handle or another), it returns
 * at once: the socket closes as above on that nng thread right after the
 * callback has returned.
 */
VANTOR_API void Vantor_delete(Vantor *self);

/*
 * Maps a service error code to a result: 1, 2, 3 give 2, 3, 4
 * (VANTOR_SERVICE_ERROR_1..3); every other code, vantord's 4 (not allowed)
 * among them, gives 5 (VANTOR_REJECTED).
 */
VANTOR_API int convert_error_code(int code);

/*
 * Asks the service for its status and waits for the answer (timeouts
 * above). self and status must not be NULL ("Bad parameter"). Returns
 * VANTOR_OK with both members of *status set to 0 or 1, or a failure with
 * *status untouched: VANTOR_FAILED for a failure on this side, 2 to 5 for
 * an error reply from the service (*error receives the service's own
 * text, an empty one when the reply carried none), VANTOR_REJECTED with
 * "Bad reply" for a reply of another type.
 */
VANTOR_API int Vantor_get_status(Vantor *self, VantorStatus *status,
                                 char **error);

/*
 * Asks the service for its counters and waits for the answer (timeouts
 * above). self and stats must not be NULL ("Bad parameter"). Returns
 * VANTOR_OK with *stats a new NUL-terminated copy of the service's answer,
 * which the caller releases with g_free: a JSON object in UTF-8, as the
 * service sent it (its members are described in vantord(8)). The library
 * hands it out only once it is known to be valid UTF-8 without NUL bytes,
 * 1 to 65536 bytes long; it does not parse the JSON.
 *
 * On failure *stats is untouched: VANTOR_FAILED for a failure on this side
 * ("Preparation fails", "Sending fails", "Receiving fails", "Bad reply"
 * for a reply without its type), and also for an answer that is empty,
 * longer than 65536 bytes, not UTF-8 or holding a NUL ("Deserialization
 * fails"); 2 to 5 for an error reply from the service, with *error the
 * service's own text; VANTOR_REJECTED with "Bad reply" for a reply of
 * another type. A vantord older than this request answers it with error
 * code 2 (VANTOR_SERVICE_ERROR_2, "unknown request type 4"): the service
 * runs, but has no counters to give.
 *
 * One handle carries one synchronous call at a time.
 */
VANTOR_API int Vantor_get_stats(Vantor *self, char **stats, char **error);

/*
 * An operator's command on the service's dead letters (the stored
 * publications it set aside, see vantord(8)): command is "list",
 * "requeue ID", "requeue all", "purge ID" or "purge all", 1 to 64 bytes
 * (otherwise VANTOR_FAILED, "Bad parameter"; so also for a NULL self,
 * command or reply). Waits for the answer (timeouts above). Returns
 * VANTOR_OK with *reply a new NUL-terminated copy of the service's text,
 * which the caller releases with g_free: the list, or what was done. The
 * service takes the command only from root and its own user (others get
 * VANTOR_REJECTED with its text); one it cannot carry out (an unknown
 * command or id, no store) is error code 2, VANTOR_SERVICE_ERROR_2 with
 * the service's text, as is every command to a vantord older than it
 * ("unknown request type 5"). Replies are checked as Vantor_get_stats's.
 *
 * One handle carries one synchronous call at a time.
 */
VANTOR_API int Vantor_dead_letters(Vantor *self, const char *command,
                                   char **reply, char **error);

/*
 * Publishes one message and waits for the service's answer (timeouts
 * above). topic is a NUL-terminated MQTT topic name; payload_len bytes
 * from payload are sent as they are (payload may be NULL only when
 * payload_len is 0); qos is 0, 1 or 2; retain asks the broker to retain
 * the message. A NULL self or topic, a NULL payload with a non-zero
 * length, or a qos outside 0 to 2 fails with VANTOR_FAILED and "Bad
 * parameter" before anything is sent. The topic's validity and the
 * payload's size are checked by the service (VANTOR_SERVICE_ERROR_2); a
 * request far over the service's payload limit (more than about 65 KiB
 * beyond it) makes the service drop the connection instead, and the call
 * fails with VANTOR_FAILED after the timeouts.
 *
 * VANTOR_OK means the service acknowledged the publication:
 *   qos 0   the service wrote it in full to its connection to the broker,
 *           which confirms nothing at qos 0 (it may still be lost should
 *           the connection drop right after);
 *   qos 1   the broker confirmed it (PUBACK);
 *   qos 2   the broker completed the exchange (PUBCOMP).
 * A service set up with a durable store may instead acknowledge a qos 1 or
 * 2 publication it has only stored, for delivery once its broker is
 * reachable (see VANTOR_ACK_STORED): that is VANTOR_OK here too, and
 * Vantor_publish_ex tells the two apart.
 * The service publishes at no higher qos than its max-qos setting and,
 * over MQTT 5, than the broker's maximum qos: a publication asked for at a
 * higher qos is sent at that maximum, and VANTOR_OK means what it means at
 * that qos.
 *
 * Over MQTT 3.1.1 a broker has no way to refuse a publication: one it does
 * not accept (a topic its access rules forbid, say) it may drop and still
 * acknowledge, and then this returns VANTOR_OK for a message nobody
 * receives. Over MQTT 5 a qos 1 or 2 publication the broker refuses
 * (reason code 0x80 or more) gives VANTOR_REJECTED, without a log line or
 * error text.
 *
 * 2 to 4 are the service's error codes 1 to 3, with the service's text in
 * *error; after code 1 nothing was published, and after code 3 the text
 * says whether nothing was published or the message may still be
 * delivered; the service answers within 2500 ms, before the
 * receive timeout. VANTOR_FAILED is a failure on this side or of the
 * exchange (no service, no answer within the timeouts), after which the
 * message may or may not have been published. A request nng resends, on
 * the same connection or on a new one after the old one broke, is
 * published once.
 *
 * One handle carries one synchronous call at a time.
 */
VANTOR_API int Vantor_publish(Vantor *self, const char *topic,
                              const void *payload, size_t payload_len, int qos,
                              bool retain, char **error);

/*
 * Starts a publish and returns without waiting. The arguments are those of
 * Vantor_publish and are checked the same way; topic and payload are
 * copied before the call returns. Returns VANTOR_OK when started: the
 * outcome then reaches callback (which may be NULL: the outcome is then
 * dropped) with user_data, on one of nng's threads, within the timeouts
 * above, with the results Vantor_publish would give and what they mean
 * there (over MQTT 3.1.1, VANTOR_OK also for a publication the broker
 * dropped). Returns VANTOR_FAILED when the start failed ("Bad parameter",
 * "Serialization fails" or "Preparation fails" in *error); callback is
 * then never called.
 *
 * Any number may be outstanding on one handle, each with its own nng
 * context; their outcomes arrive in any order. A failure of the exchange
 * (timeout, lost connection, a reply that does not decode) reaches the
 * callback as VANTOR_FAILED and is logged as two warnings, the failed step
 * and "Socket communication error" (the second only while `initialized`
 * is set). The callback is only called while `initialized` is set (see
 * there and Vantor_delete).
 */
VANTOR_API int Vantor_publish_async(Vantor *self, const char *topic,
                                    const void *payload, size_t payload_len,
                                    int qos, bool retain,
                                    VantorPublishCallback callback,
                                    void *user_data, char **error);

/*
 * Flags of an acknowledged publication (Vantor_publish_ex,
 * Vantor_publish_async_ex).
 *
 * VANTOR_ACK_STORED: the service has the publication committed to its
 * durable store and will deliver it, at least once, when its broker is
 * reachable; the broker has not confirmed it yet. A service set up with a
 * store answers so for a qos 1 or 2 publication it cannot have confirmed
 * now (no broker, or its window full) instead of failing it, and for every
 * qos 2 publication, which goes through its store before the broker. It
 * comes only with VANTOR_OK.
 * Stored is not yet delivered. A stored publication still ends undelivered
 * when the service drops it to make room for newer ones (its store-full
 * setting drop-oldest), when it grows older than the store-max-age setting
 * before the broker has it (it is dropped unsent), or when the broker
 * refuses it (over MQTT 5, a reason code of 0x80 or more) or keeps closing
 * the connection while it is the oldest unconfirmed one (the
 * store-max-attempts setting): those two are set aside as dead letters,
 * which an operator may requeue (see Vantor_dead_letters). Each is counted
 * in the service's statistics and logged, and none reaches the program.
 */
enum { VANTOR_ACK_STORED = 1 };

/*
 * Vantor_publish, telling a publication the broker confirmed from one the
 * service only stored. Everything else is Vantor_publish's: the checks,
 * the texts, the timeouts, the results and the log lines. *ack_flags
 * (ack_flags may be NULL) is written on every return: VANTOR_ACK_STORED
 * when the result is VANTOR_OK and the service stored the publication, 0
 * otherwise (also on every failure). Vantor_publish returns VANTOR_OK for
 * a stored publication as for a confirmed one.
 */
VANTOR_API int Vantor_publish_ex(Vantor *self, const char *topic,
                                 const void *payload, size_t payload_len,
                                 int qos, bool retain, unsigned *ack_flags,
                                 char **error);

/*
 * Receives the outcome of Vantor_publish_async_ex: result and user_data as
 * for VantorPublishCallback, and ack_flags as Vantor_publish_ex gives them
 * (VANTOR_ACK_STORED only with VANTOR_OK, otherwise 0). The same rules
 * apply: at most once, on one of nng's threads, only while `initialized`
 * is set.
 */
typedef void (*VantorPublishExCallback)(int result, unsigned ack_flags,
                                        void *user_data);

/*
 * Vantor_publish_async with a callback that also receives the flags of the
 * acknowledgement. Everything else is Vantor_publish_async's: the checks,
 * the texts, what the return value means, when and how often callback
 * (which may be NULL) is called, and the log lines.
 */
VANTOR_API int Vantor_publish_async_ex(Vantor *self, const char *topic,
                                       const void *payload, size_t payload_len,
                                       int qos, bool retain,
                                       VantorPublishExCallback callback,
                                       void *user_data, char **error);

/* ------------------------------------------------------------------------
 * Messages and outcomes
 *
 * The second way to publish: build a VantorMessage once (topic, payload,
 * qos, retain and the MQTT 5 properties), send it with Vantor_send or
 * Vantor_send_async as often as wanted, and read a VantorOutcome that says
 * what happened, whether a retry is safe, and why, in words. These
 * functions log nothing through GLib: the words are in the outcome, or in
 * *error where a function takes one.
 *
 * Error texts. Every function here that takes `char **error` follows the
 * library's convention (see Failures above): error may be NULL; on
 * failure it receives a new text, which the caller releases with g_free;
 * on success it is left untouched. The texts name the step and the reason,
 * e.g. "Bad parameter: content type is not UTF-8".
 *
 * Example (C99; see also docs/examples/):
 *
 *   VantorMessage *m = Vantor_message_new("meters/7/power", "230.5", 5);
 *   char *error = NULL;
 *   if (m == NULL || Vantor_message_set_qos(m, 1, &error) != VANTOR_OK ||
 *       Vantor_message_set_expiry(m, 60, &error) != VANTOR_OK ||
 *       Vantor_message_add_user_property(m, "serial", "A17", &error) !=
 *           VANTOR_OK) {
 *       fprintf(stderr, "%s\n", error ? error : "no memory");
 *       g_free(error);
 *       ...
 *   }
 *   VantorOutcome out;
 *   if (Vantor_send(handle, m, &out) != VANTOR_OK)
 *       fprintf(stderr, "%s (%s)\n", out.text,
 *               out.flags & VANTOR_NOT_PUBLISHED ? "safe to retry"
 *                                                : "may have been published");
 *   Vantor_message_free(m);
 * ------------------------------------------------------------------------ */

/*
 * A publication to send: an opaque object owned by the caller, released
 * with Vantor_message_free. Setting a value is not thread-safe; once
 * built, a message is only read by the library, so it may be sent any
 * number of times, from any number of threads at once, as long as nobody
 * changes or frees it meanwhile (Vantor_send_async copies what it needs
 * before it returns: the message may be freed right after).
 */
typedef struct VantorMessage VantorMessage;

/*
 * A new message of topic and payload_len bytes from payload, both copied,
 * with qos 0, no retain and no properties. NULL for a NULL topic, a NULL
 * payload with a non-zero length, or no memory. The topic is checked as
 * Vantor_publish checks it: by the service (VANTOR_SERVICE_ERROR_2).
 */
VANTOR_API VantorMessage *
Vantor_message_new(const char *topic, const void *payload, size_t payload_len);

/* Releases msg; NULL is allowed. */
VANTOR_API void Vantor_message_free(VantorMessage *msg);

/*
 * The setters. Each returns VANTOR_OK, or VANTOR_FAILED with a text in
 * *error and the message unchanged: for a NULL msg ("Bad parameter:
 * message is NULL"), a bad value (the text says which and why) or no
 * memory. Texts are NUL-terminated UTF-8 of at most 65535 bytes, as MQTT
 * 5 requires of its properties; a NULL text (or NULL data with length 0)
 * removes that property again. The properties reach the broker only over
 * MQTT 5: over MQTT 3.1.1 the service drops them and the outcome carries
 * VANTOR_PROPERTIES_DROPPED.
 *
 * set_qos:              0, 1 or 2.
 * set_retain:           the retain flag.
 * set_expiry:           the message expiry interval in seconds (0: none):
 *                       the broker drops the message for subscribers it
 *                       has not reached within that time. A publication
 *                       the service stores counts down while stored.
 * set_content_type:     a UTF-8 text (MIME type or any other).
 * set_response_topic:   a topic name: UTF-8, not empty, without '+' or '#'.
 * set_correlation_data: at most 65535 bytes, copied.
 * add_user_property:    a name and a value, both UTF-8; repeatable (the
 *                       same name more than once too), kept and sent in
 *                       the order added; at most 32 per message.
 * set_payload_utf8:     the payload format indicator: true says the
 *                       payload is UTF-8 text, and is refused for a
 *                       payload that is not.
 */
VANTOR_API int Vantor_message_set_qos(VantorMessage *msg, int qos,
                                      char **error);
VANTOR_API int Vantor_message_set_retain(VantorMessage *msg, bool retain,
                                         char **error);
VANTOR_API int Vantor_message_set_expiry(VantorMessage *msg, uint32_t seconds,
                                         char **error);
VANTOR_API int Vantor_message_set_content_type(VantorMessage *msg,
                                               const char *content_type,
                                               char **error);
VANTOR_API int Vantor_message_set_response_topic(VantorMessage *msg,
                                                 const char *topic,
                                                 char **error);
VANTOR_API int Vantor_message_set_correlation_data(VantorMessage *msg,
                                                   const void *data, size_t len,
                                                   char **error);
VANTOR_API int Vantor_message_add_user_property(VantorMessage *msg,
                                                const char *name,
                                                const char *value,
                                                char **error);
VANTOR_API int Vantor_message_set_payload_utf8(VantorMessage *msg, bool utf8,
                                               char **error);

/*
 * Flags of an outcome, beside VANTOR_ACK_STORED (above, with VANTOR_OK
 * only).
 *
 * VANTOR_NOT_PUBLISHED: nothing of the publication was published, so that
 * sending it again cannot make a duplicate. Set when the service says so
 * in its error reply (a vantord older than these flags never does), and
 * when the library knows the request never reached the service: a bad
 * argument, a request that could not be built, a handle without a
 * connection, a request nng did not take within the send timeout. Never
 * set with VANTOR_OK, nor when the outcome is unknown (no answer, a reply
 * that does not decode) or the service says the message may still be
 * delivered.
 *
 * VANTOR_PROPERTIES_DROPPED: the service's broker speaks MQTT 3.1.1, so
 * the message's MQTT 5 properties were not sent with it.
 */
enum { VANTOR_NOT_PUBLISHED = 2, VANTOR_PROPERTIES_DROPPED = 4 };

/*
 * What became of one Vantor_send or Vantor_send_async.
 *
 * result:       as Vantor_publish would return it (VANTOR_OK, VANTOR_FAILED,
 *               VANTOR_SERVICE_ERROR_1..3, VANTOR_REJECTED), with the same
 *               meanings.
 * flags:        VANTOR_ACK_STORED, VANTOR_NOT_PUBLISHED,
 *               VANTOR_PROPERTIES_DROPPED.
 * service_code: the service's error code after an error reply (1 to 4,
 *               see convert_error_code), 0 otherwise.
 * text:         never NULL: "" with VANTOR_OK; otherwise the service's own
 *               text after an error reply, as it stands, or the library's
 *               words: the step as the older functions name it and the
 *               reason ("Sending fails: nng_sendmsg failed: 6", "Receiving
 *               fails: Timed out"), "the broker refused the publication"
 *               for a refusal. Owned by the library: valid during the
 *               callback (Vantor_send_async), or, for Vantor_send, until
 *               the next Vantor_send on the same handle or its
 *               Vantor_delete; copy it to keep it.
 */
typedef struct VantorOutcome {
    int result;
    unsigned flags;
    int service_code;
    const char *text;
} VantorOutcome;

/*
 * Sends msg on self and waits for the answer, with Vantor_publish's
 * timeouts and guarantees. Returns outcome->result; outcome may be NULL
 * (then only the result says what happened). A NULL self or msg fails
 * with VANTOR_FAILED, VANTOR_NOT_PUBLISHED and "Bad parameter: ...".
 * Logs nothing. One handle carries one synchronous call at a time (this
 * one among them).
 */
VANTOR_API int Vantor_send(Vantor *self, const VantorMessage *msg,
                           VantorOutcome *outcome);

/*
 * Receives the outcome of a Vantor_send_async, with its user_data. It runs
 * on one of nng's threads (never inside Vantor_send_async itself, but
 * possibly before that call has returned), and *outcome and its text are
 * valid only until it returns. Callbacks of different sends may run at the
 * same time and in any order.
 */
typedef void (*VantorOutcomeCallback)(const VantorOutcome *outcome,
                                      void *user_data);

/*
 * Starts sending msg on self and returns without waiting; msg is copied
 * into the request before this returns. Returns VANTOR_OK when started,
 * or VANTOR_FAILED with a text in *error ("Bad parameter: ...",
 * "Preparation fails: ...", also for a handle that is not connected) when
 * nothing was started and nothing will be sent; callback is then never
 * called.
 *
 * After VANTOR_OK, callback (which may be NULL: the outcome is dropped)
 * is called exactly once, within the timeouts above. It belongs to its
 * handle alone: `initialized` does not affect it, and deleting another
 * handle changes nothing. When self is deleted first, Vantor_delete waits
 * up to 100 ms for the answers as for the older calls; the sends still
 * unanswered then end with VANTOR_FAILED and "Vantor_delete: the handle
 * was deleted before the service answered" (or "... before the request
 * was sent", with VANTOR_NOT_PUBLISHED). Those callbacks run on nng's
 * threads and may run after Vantor_delete has returned: keep user_data
 * alive until each callback has run. Logs nothing.
 *
 * A callback may start asynchronous sends and publishes, use messages and
 * the codec, and call Vantor_delete (of its own handle too) without
 * deadlock (see Threads above); it must not make a synchronous call.
 */
VANTOR_API int Vantor_send_async(Vantor *self, const VantorMessage *msg,
                                 VantorOutcomeCallback callback,
                                 void *user_data, char **error);

/*
 * Why this process cannot reach vantord, in the words vantor-pub and
 * vantor-status print; call it after a call failed with VANTOR_FAILED
 * (Vantor_init's "Initialization fails" most of all). It looks now, at
 * the endpoint's socket file /run/vantord/.reqsock and, when that shows
 * nothing wrong, asks vantord (one status request, at most 500 ms to send
 * it and 500 ms for the answer). *text (text may be NULL) receives a new
 * text, released with g_free, and the result says whose it is:
 *   VANTOR_FAILED    the socket file shows why vantord is out of reach:
 *                    "vantord is not running: no socket at PATH",
 *                    "vantord is not running: nothing listens on PATH (a
 *                    socket file left behind)", "vantord is not running:
 *                    PATH is not a socket", "permission denied on PATH: it
 *                    belongs to group G; join it (adduser USER G) and log
 *                    in again" (PATH may be a directory on the way), or,
 *                    where the group would not help, "permission denied on
 *                    PATH: mode M, owner U, group G"
 *   VANTOR_REJECTED  vantord answers, and its allow lists leave this
 *                    process out: its own text ("not allowed: uid N ...")
 *   VANTOR_OK        nothing found: "vantord is running and answers this
 *                    process", or "vantord listens on PATH but did not
 *                    answer within 1000 ms" (the cause lies beyond the
 *                    socket)
 * Logs nothing.
 */
VANTOR_API int Vantor_diagnose(char **text);

/* ------------------------------------------------------------------------
 * Message codec
 *
 * The bodies exchanged with the service are FlatBuffers tables without a
 * file identifier. On the wire each request and reply is such a body
 * followed by a two-byte big-endian message type: 0 error reply (ErrMsg),
 * 1 publish request (PubMsg), 2 publish acknowledgement (PubAckMsg),
 * 3 status (a request without a body, answered with StatusMsg), 4 stats
 * (a request without a body, answered with JSON text rather than a table;
 * see Vantor_get_stats).
 *
 * A serializer takes the field values, then out_buf and out_size; it
 * returns nothing. It does nothing at all when out_buf or out_size is
 * NULL. Otherwise *out_buf is a malloc'd buffer of *out_size bytes, which
 * the caller releases with free(), or NULL after the call when no buffer
 * could be made (callers preset it to NULL). A finished buffer's length is
 * always a multiple of 4. The same values always give the same bytes.
 *
 * A reader takes the start of a buffer, without its length, and returns 0,
 * or -1 when buf is NULL (then no out-parameter is touched). Readers trust
 * the buffer: pass only complete buffers that the matching serializer
 * produced, or check a received body first (a FlatBuffers verifier with
 * the schema's table, at the body's length). Out-parameters must be valid
 * pointers unless a reader says otherwise.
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
 * *out_size 0. Only the low 16 bits of qos are stored; no value is
 * checked here.
 */
VANTOR_API void serialize_pubmsg(const char *topic, const void *payload,
                                 size_t payload_len, int qos, bool retain,
                                 void **out_buf, size_t *out_size);

/*
 * Reads a publish request. *topic receives a malloc'd copy of the topic
 * and *payload a malloc'd block holding a copy of the payload bytes (what
 * malloc(0) returns for an empty payload; left untouched when the field is
 * absent, with *payload_len 0, so preset it to NULL); release both with
 * free(). When a copy cannot be allocated its pointer is NULL (for the
 * payload, *payload_len still gives the length). *qos receives the stored
 * 16-bit value, sign-extended. All five out-parameters must be valid.
 */
VANTOR_API int deserialize_pubmsg(const void *buf, char **topic, void **payload,
                                  size_t *payload_len, int *qos, bool *retain);

/*
 * Builds a publish acknowledgement: ack true acknowledges, false refuses.
 * The buffer is 20 bytes when ack, 12 otherwise.
 */
VANTOR_API void serialize_pubackmsg(bool ack, void **out_buf, size_t *out_size);

/* Reads a publish acknowledgement into *ack; an absent flag reads as false. */
VANTOR_API int deserialize_pubackmsg(const void *buf, bool *ack);

/*
 * Builds a publish acknowledgement that also says whether the service
 * only stored the publication for later delivery (stored true) instead
 * of having the broker's confirmation. With stored false the bytes are
 * exactly those of serialize_pubackmsg, and a reader that knows only the
 * ack flag reads a stored acknowledgement as a plain one.
 */
VANTOR_API void serialize_pubackmsg_ex(bool ack, bool stored, void **out_buf,
                                       size_t *out_size);

/* Reads both flags of a publish acknowledgement; absent ones read as false. */
VANTOR_API int deserialize_pubackmsg_ex(const void *buf, bool *ack,
                                        bool *stored);

/*
 * Builds a status reply carrying the service's two flags: flag1 connected
 * to the broker, flag2 accepting publications (note that VantorStatus
 * holds them in the other order).
 */
VANTOR_API void serialize_statusmsg(bool flag1, bool flag2, void **out_buf,
                                    size_t *out_size);

/* Reads a status reply; both flags are written, absent ones as false. */
VANTOR_API int deserialize_statusmsg(const void *buf, bool *flag1, bool *flag2);

/*
 * Builds an error reply with a service error code (vantord sends 1 to 4;
 * clients tell 1 to 3 apart, see convert_error_code) and a text. message is
 * NUL-terminated; a NULL message is written as an empty text, a text over
 * the FlatBuffers limit is refused with *out_buf NULL and *out_size 0.
 */
VANTOR_API void serialize_errmsg(int16_t code, const char *message,
                                 void **out_buf, size_t *out_size);

/*
 * Reads an error reply: *code always, then, when message is non-NULL, a
 * malloc'd copy of the text in *message (an empty one when the reply
 * carried none), which the caller releases with free().
 */
VANTOR_API int deserialize_errmsg(const void *buf, int *code, char **message);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_H */
