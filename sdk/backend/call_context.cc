#include "sdk/backend/call_context.h"

#include <grpcpp/server_context.h>

namespace sdk::backend {

bool CallContext::Cancelled() const {
  if (server_ != nullptr && server_->IsCancelled()) return true;
  if (cancelled_ != nullptr && cancelled_->load()) return true;
  auto deadline = Deadline();
  return deadline && std::chrono::system_clock::now() >= *deadline;
}

std::optional<std::chrono::system_clock::time_point> CallContext::Deadline() const {
  if (server_ != nullptr) {
    auto d = server_->deadline();
    // gRPC reports "no deadline" as a far-future instant.
    if (d >= std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      return std::nullopt;
    }
    return d;
  }
  return deadline_;
}

}  // namespace sdk::backend
