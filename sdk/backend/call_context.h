// CallContext tells a handler whether the host still waits for the call it
// serves. It wraps the gRPC server context of that call and is valid only
// while the handler runs. Its methods may be called from the handler's thread
// (or any thread the handler waits for) at any time.
#ifndef SDK_BACKEND_CALL_CONTEXT_H_
#define SDK_BACKEND_CALL_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <optional>

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace sdk::backend {

class CallContext {
 public:
  // A context that is never cancelled and has no deadline.
  CallContext() = default;
  // The context of a gRPC call; server must outlive this object.
  explicit CallContext(const grpc::ServerContextBase* server) : server_(server) {}
  // A context for tests and tools: cancelled once *cancelled is true (the
  // flag must outlive this object), with an optional deadline.
  explicit CallContext(const std::atomic<bool>* cancelled,
                       std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt)
      : cancelled_(cancelled), deadline_(deadline) {}

  // True once the host gave up on the call (cancelled it, or its deadline
  // passed): further work is wasted.
  bool Cancelled() const;

  // The instant by which the host wants the answer; none when unbounded.
  std::optional<std::chrono::system_clock::time_point> Deadline() const;

 private:
  const grpc::ServerContextBase* server_ = nullptr;
  const std::atomic<bool>* cancelled_ = nullptr;
  std::optional<std::chrono::system_clock::time_point> deadline_;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_CALL_CONTEXT_H_
