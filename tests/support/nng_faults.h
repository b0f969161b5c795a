// Failure injection for the calls the library makes into nng (and into its
// own serializer): the test binary defines these functions itself, so the
// library's calls reach them first; each forwards to the real function
// unless a test has armed it.
#ifndef VANTOR_TESTS_NNG_FAULTS_H
#define VANTOR_TESTS_NNG_FAULTS_H

#include <nng/nng.h>

enum class Fault {
    none,
    req0_open,
    socket_set_ms,
    msg_alloc,
    msg_append,
    msg_append_u16,
    alloc,
    aio_alloc,
    ctx_open,
    aio_get_msg, // returns NULL (and frees the message nng had attached)
    serialize,   // serialize_pubmsg hands out no buffer
};

// Makes the call after `skip` successful ones of fault's function fail once
// with error (an nng error number where the call returns one).
void arm_fault(Fault fault, int error, int skip = 0);
void disarm_faults();

// The dialer the library started last (nng_dial), or one of id 0.
nng_dialer library_dialer();

#endif
