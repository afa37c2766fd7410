#include "sdk/backend/grpc_cores.h"

#include <grpc/support/cpu.h>
#include <sched.h>

// gRPC asks these two functions of its support library for the machine's
// cores; this object defines both in their place (in a static link the
// library's own are then never taken; in a dynamic one these come first),
// so that its pools are sized as GrpcCores says. Serve refers to GrpcCores,
// which brings this object into every executable that serves.

namespace sdk::backend {

unsigned GrpcCores() {
  static const unsigned cores = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    if (n < 1) return 1u;
    return static_cast<unsigned>(n) < kGrpcCores ? static_cast<unsigned>(n) : kGrpcCores;
  }();
  return cores;
}

}  // namespace sdk::backend

extern "C" unsigned gpr_cpu_num_cores(void) { return sdk::backend::GrpcCores(); }

extern "C" unsigned gpr_cpu_current_cpu(void) {
  const int cpu = ::sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % sdk::backend::GrpcCores();
}
