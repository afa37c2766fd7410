// How many cores gRPC sizes its own thread pools for.
#ifndef SDK_BACKEND_GRPC_CORES_H_
#define SDK_BACKEND_GRPC_CORES_H_

namespace sdk::backend {

// GrpcCores is the number of cores gRPC's library is told the machine has:
// the cores this process may run on, at most kGrpcCores. gRPC starts pools
// of helper threads by that number (its event engine's workers, the
// threads of callback streams, timer shards); a plug-in's calls run on
// serving threads started as calls come, so those pools have little to do
// and the machine's size is no measure for them.
inline constexpr unsigned kGrpcCores = 2;
unsigned GrpcCores();

}  // namespace sdk::backend

#endif  // SDK_BACKEND_GRPC_CORES_H_
