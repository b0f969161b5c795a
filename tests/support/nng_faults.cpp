#include "nng_faults.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "vantor.h"

namespace
{

std::atomic<Fault> armed{Fault::none};
std::atomic<int> armed_error{0};
std::atomic<int> armed_skip{0};
std::atomic<uint32_t> last_dialer{0};

// Whether the code at addr belongs to libvantor. nng calls some of its own
// public functions internally (nng_recvmsg allocates an aio, for one), and
// the fake service uses nng too: only the library's own calls may fail.
bool from_library(const void *addr)
{
    Dl_info info;
    return dladdr(addr, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libvantor.so") != nullptr;
}

// True when this call of fault's function, made from caller, is the one to
// fail.
bool trips(Fault fault, const void *caller)
{
    if (armed.load() != fault || !from_library(caller))
        return false;
    if (armed_skip.fetch_sub(1) > 0)
        return false;
    Fault expected = fault;
    return armed.compare_exchange_strong(expected, Fault::none);
}

template <typename Fn> Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

void arm_fault(Fault fault, int error, int skip)
{
    armed_error = error;
    armed_skip = skip;
    armed = fault;
}

void disarm_faults()
{
    armed = Fault::none;
}

nng_dialer library_dialer()
{
    nng_dialer d;
    d.id = last_dialer.load();
    return d;
}

extern "C" {

int nng_dial(nng_socket s, const char *url, nng_dialer *dp, int flags)
{
    static auto fn =
        real<int (*)(nng_socket, const char *, nng_dialer *, int)>("nng_dial");
    int rv = fn(s, url, dp, flags);
    if (rv == 0 && dp != nullptr && from_library(__builtin_return_address(0)))
        last_dialer = dp->id;
    return rv;
}

int nng_req0_open(nng_socket *s)
{
    static auto fn = real<int (*)(nng_socket *)>("nng_req0_open");
    return trips(Fault::req0_open, __builtin_return_address(0))
               ? armed_error.load()
               : fn(s);
}

int nng_socket_set_ms(nng_socket s, const char *name, nng_duration ms)
{
    static auto fn = real<int (*)(nng_socket, const char *, nng_duration)>(
        "nng_socket_set_ms");
    return trips(Fault::socket_set_ms, __builtin_return_address(0))
               ? armed_error.load()
               : fn(s, name, ms);
}

int nng_msg_alloc(nng_msg **m, size_t size)
{
    static auto fn = real<int (*)(nng_msg **, size_t)>("nng_msg_alloc");
    return trips(Fault::msg_alloc, __builtin_return_address(0))
               ? armed_error.load()
               : fn(m, size);
}

int nng_msg_append(nng_msg *m, const void *data, size_t size)
{
    static auto fn =
        real<int (*)(nng_msg *, const void *, size_t)>("nng_msg_append");
    return trips(Fault::msg_append, __builtin_return_address(0))
               ? armed_error.load()
               : fn(m, data, size);
}

int nng_msg_append_u16(nng_msg *m, uint16_t v)
{
    static auto fn = real<int (*)(nng_msg *, uint16_t)>("nng_msg_append_u16");
    return trips(Fault::msg_append_u16, __builtin_return_address(0))
               ? armed_error.load()
               : fn(m, v);
}

void *nng_alloc(size_t size)
{
    static auto fn = real<void *(*)(size_t)>("nng_alloc");
    return trips(Fault::alloc, __builtin_return_address(0)) ? nullptr
                                                            : fn(size);
}

int nng_aio_alloc(nng_aio **aio, void (*cb)(void *), void *arg)
{
    static auto fn =
        real<int (*)(nng_aio **, void (*)(void *), void *)>("nng_aio_alloc");
    return trips(Fault::aio_alloc, __builtin_return_address(0))
               ? armed_error.load()
               : fn(aio, cb, arg);
}

int nng_ctx_open(nng_ctx *ctx, nng_socket s)
{
    static auto fn = real<int (*)(nng_ctx *, nng_socket)>("nng_ctx_open");
    return trips(Fault::ctx_open, __builtin_return_address(0))
               ? armed_error.load()
               : fn(ctx, s);
}

nng_msg *nng_aio_get_msg(nng_aio *aio)
{
    static auto fn = real<nng_msg *(*)(nng_aio *)>("nng_aio_get_msg");
    nng_msg *msg = fn(aio);
    if (msg != nullptr &&
        trips(Fault::aio_get_msg, __builtin_return_address(0))) {
        static auto set =
            real<void (*)(nng_aio *, nng_msg *)>("nng_aio_set_msg");
        set(aio, nullptr);
        nng_msg_free(msg);
        return nullptr;
    }
    return msg;
}

void serialize_pubmsg(const char *topic, const void *payload,
                      size_t payload_len, int qos, bool retain, void **out_buf,
                      size_t *out_size)
{
    static auto fn =
        real<void (*)(const char *, const void *, size_t, int, bool, void **,
                      size_t *)>("serialize_pubmsg");
    if (trips(Fault::serialize, __builtin_return_address(0))) {
        *out_buf = nullptr;
        return;
    }
    fn(topic, payload, payload_len, qos, retain, out_buf, out_size);
}

} // extern "C"
