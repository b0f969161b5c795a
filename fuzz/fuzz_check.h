// A property a fuzz target asserts: when it does not hold, the input is a
// finding. Aborting makes libFuzzer keep the input and report its stack.
#ifndef VANTOR_FUZZ_CHECK_H
#define VANTOR_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,        \
                         __LINE__, #cond);                                     \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

#endif
