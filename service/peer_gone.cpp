// A peer that hangs up before nng has written its side of the connection
// handshake must not stop vantord from taking new connections.
//
// nng 1.5.2 reports a write to a connection whose peer has gone (EPIPE)
// as NNG_ECLOSED. During the handshake of an accepted connection that
// error is passed on to the listener's accept loop, which takes
// NNG_ECLOSED to mean that the listener itself was closed and stops
// accepting for good: after that one peer, no client could connect again
// until vantord restarted, and any local process can be that peer. Newer
// nng maps the error before it reaches the listener.
//
// vantord owns its process, so it makes the mapping itself: sendmsg, the
// call nng writes every connection with, reports EPIPE as ECONNRESET. Both
// mean that the peer is gone; the handshake then ends as a reset, after
// which nng accepts again at once. The only other caller of sendmsg in
// vantord is GLib's logging, to which the two are the same failure.
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

namespace
{

using sendmsg_fn = ssize_t (*)(int, const struct msghdr *, int);

sendmsg_fn next_sendmsg()
{
    // The definition after this one: libc's, or a sanitizer's in front of
    // it. Looked up once, on the first call, by whichever thread is first.
    static const sendmsg_fn next =
        reinterpret_cast<sendmsg_fn>(dlsym(RTLD_NEXT, "sendmsg"));
    return next;
}

} // namespace

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    sendmsg_fn next = next_sendmsg();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    ssize_t n = next(fd, msg, flags);
    if (n < 0 && errno == EPIPE)
        errno = ECONNRESET;
    return n;
}
