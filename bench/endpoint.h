// The service endpoint that the library dials, and the guard that keeps
// the benchmarks off the machine's own /run.
#ifndef VANTOR_BENCH_ENDPOINT_H
#define VANTOR_BENCH_ENDPOINT_H

#include "wire.h"

namespace vantor::bench
{

constexpr const char *kServiceUrl = wire::kServiceUrl;

// Makes /run/vantord so that something can listen on kServiceUrl, but only
// when /run is the private tmpfs that scripts/run-isolated.sh mounts; says
// why on stderr and returns false otherwise.
bool prepare_private_run();

} // namespace vantor::bench

#endif
