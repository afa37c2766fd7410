// Running the modes that ResolveStandalone decides; used by Serve only.
#ifndef SDK_BACKEND_STANDALONE_SERVE_H_
#define SDK_BACKEND_STANDALONE_SERVE_H_

#include "sdk/backend/handlers.h"
#include "sdk/backend/serve.h"
#include "sdk/backend/standalone.h"
#include "sdk/base/error.h"

namespace sdk::backend {

// ServeStandalone serves the data-source services (no cookie check, no
// handshake line, no controller, broker or stdio) on
// ListenAddress(plan.Address) until SIGINT or SIGTERM, then returns OK. In
// debugger mode it writes plan.Address to standalone.txt and its PID to
// pid.txt in plan.Dir (mode 0600; a symbolic link in their place is refused)
// and removes both at the end. It never stops or kills other processes.
// Fails when it cannot listen or write the files.
sdk::Error ServeStandalone(const StandalonePlan& plan, InstanceFactory factory,
                           const ServeOptions& opts);

// RunLocator announces plan.Address to the host with the five-field
// handshake line, then writes a "using address" line every 10 s until the
// host ends the process.
[[noreturn]] void RunLocator(const StandalonePlan& plan);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_STANDALONE_SERVE_H_
