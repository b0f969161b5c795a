// The service endpoint that the library dials, and the guard that keeps
// the benchmarks off the machine's own /run.
#ifndef VANTOR_BENCH_ENDPOINT_H
#define VANTOR_BENCH_ENDPOINT_H

namespace vantor::bench
{

constexpr const char *kServiceUrl = "ipc:///run/vantord/.reqsock";

// Makes /run/vantord so that something can listen on kServiceUrl, but only
// when /run is the private tmpfs that scripts/run-isolated.sh mounts; says
// why on stderr and returns false otherwise.
bool prepare_private_run();

} // namespace vantor::bench

#endif
