// What the host-started server and the standalone server set up alike.
#ifndef SDK_BACKEND_SERVE_INTERNAL_H_
#define SDK_BACKEND_SERVE_INTERNAL_H_

#include <grpcpp/server_builder.h>

#include "sdk/backend/heap_keeper.h"
#include "sdk/backend/serve.h"
#include "sdk/backend/services.h"
#include "sdk/backend/worker_pool.h"

namespace sdk::backend {

// The data source's gRPC services, borrowed by the builder's server.
struct DataSourceServices {
  DataService* Data;
  DiagnosticsService* Diagnostics;
  ResourceService* Resource;
  StreamService* Stream;
};

// QueryThreads are the workers the query calls run on and the heap keeper
// that, once the plug-in is idle, ends the idle workers (but one) and then
// gives back the memory they freed, their exit included.
struct QueryThreads {
  WorkerPool Workers{1};
  HeapKeeper Heap{KeepFreedMemoryFor, [this] {
                    Workers.EndIdle();
                    ReleaseFreedMemory();
                  }};
};

// AddDataSourceServices registers the pluginv2 services on builder with the
// message size limits of opts (16 MiB received and no send limit unless set)
// and the interceptors opts offers.
void AddDataSourceServices(grpc::ServerBuilder* builder, const ServeOptions& opts,
                           const DataSourceServices& services);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_SERVE_INTERNAL_H_
