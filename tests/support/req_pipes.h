// How many connections the process's REQ sockets have open, from nng's
// statistics, for tests that wait for a handle to notice a service gone.
#ifndef VANTOR_TESTS_REQ_PIPES_H
#define VANTOR_TESTS_REQ_PIPES_H

#include <string>

#include <nng/nng.h>

// Open connections of the process's REQ sockets, from nng's statistics;
// -1 when nng keeps none.
inline int req_pipes()
{
    nng_stat *all = nullptr;
    if (nng_stats_get(&all) != 0)
        return -1;
    int pipes = 0;
    for (nng_stat *s = nng_stat_child(all); s != nullptr;
         s = nng_stat_next(s)) {
        nng_stat *proto = nng_stat_find(s, "protocol");
        nng_stat *open = nng_stat_find(s, "pipes");
        if (proto != nullptr && open != nullptr &&
            std::string(nng_stat_string(proto)) == "req")
            pipes += int(nng_stat_value(open));
    }
    nng_stats_free(all);
    return pipes;
}

#endif
