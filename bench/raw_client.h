// A client that speaks the service's protocol with nng alone, sending
// bytes prepared once: what the library's work is measured against.
#ifndef VANTOR_BENCH_RAW_CLIENT_H
#define VANTOR_BENCH_RAW_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nng/nng.h>

namespace vantor::bench
{

// The request the library sends for these arguments: the encoded
// publication followed by its big-endian type trailer 1.
std::vector<uint8_t> publish_request(const char *topic, const void *payload,
                                     size_t payload_len, int qos, bool retain);

// A new message holding a copy of bytes, the cheapest way nng offers; NULL
// when out of memory.
nng_msg *message_of(const std::vector<uint8_t> &bytes);

// True for a reply that carries the acknowledgement type; frees reply.
bool is_ack(nng_msg *reply);

// Opens a REQ0 socket with the library's timeouts and resend time, unless
// told otherwise, and dials url synchronously; 0 or nng's error number.
int raw_dial(nng_socket *sock, const char *url, int resend_ms = 1000,
             int timeout_ms = 3000);

// One request and its reply on sock; true when acknowledged.
bool raw_publish(nng_socket sock, const std::vector<uint8_t> &request);

} // namespace vantor::bench

#endif
