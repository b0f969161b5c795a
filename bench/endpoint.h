// The service endpoint that the library dials, and the guard that keeps
// the benchmarks off the machine's own /run.
#ifndef VANTOR_BENCH_ENDPOINT_H
#define VANTOR_BENCH_ENDPOINT_H

#include <string>

#include "wire.h"

namespace vantor::bench
{

constexpr const char *kServiceUrl = wire::kServiceUrl;

// The URL of a socket called name in the directory of kServiceUrl, for a
// second service beside the first.
std::string beside_service(const char *name);

// Makes the directory of kServiceUrl so that something can listen there,
// but only when /run is the private tmpfs that scripts/run-isolated.sh
// mounts; says why on stderr and returns false otherwise.
bool prepare_private_run();

} // namespace vantor::bench

#endif
