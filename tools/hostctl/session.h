// A connection to one plug-in as the host holds it: either a process started
// the way the host starts plug-ins (handshake environment, handshake line,
// gRPC over the announced socket, optional automatic mTLS, the broker and
// stdio streams the host opens) or a plug-in already serving at an address
// (standalone mode). The plug-in's standard error is shown as the host's log
// shows it while the session lasts.
//
// A Session is used from one thread; its stubs may be used from several.
#ifndef TOOLS_HOSTCTL_SESSION_H_
#define TOOLS_HOSTCTL_SESSION_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/backend/hostclient/host_client.h"
#include "sdk/base/error.h"
#include "sdk/proto/backend.grpc.pb.h"
#include "tools/hostctl/log_view.h"
#include "tools/hostctl/options.h"

namespace hostctl {

class Session {
 public:
  // Open starts or attaches to the plug-in as the options say. Fails with a
  // message when the process cannot be started, exits or stays silent before
  // its handshake line, announces a line the host would refuse, or cannot be
  // reached.
  static sdk::Result<std::unique_ptr<Session>> Open(const Options& opts);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pluginv2::Data::Stub& Data() { return *data_; }
  pluginv2::Diagnostics::Stub& Diagnostics() { return *diagnostics_; }

  // The handshake line as received; empty when attached.
  const std::string& HandshakeLine() const { return handshakeLine_; }

  // FlushLog shows the plug-in's complete log lines received so far.
  void FlushLog();

  // Close ends the session as the host does: closes the broker and stdio
  // streams, calls Shutdown, waits up to 2 s for the process to end and
  // kills it otherwise; then shows the rest of the log. Fails (the message
  // says why) when the process had to be killed or did not exit with status
  // 0. Nothing to do when attached.
  sdk::Error Close();

 private:
  Session() = default;
  void showLines(bool all);
  void openHostStreams();
  void closeHostStreams();

  Options opts_;
  std::unique_ptr<sdk::backend::hostclient::PluginProcess> proc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::string handshakeLine_;

  std::mutex logMu_;
  size_t logShown_ = 0;  // bytes of the plug-in's stderr already shown
  std::thread logPump_;
  std::atomic<bool> stopPump_{false};

  grpc::ClientContext brokerCtx_, stdioCtx_;
  std::thread brokerReader_, stdioReader_;
  bool closed_ = false;
  bool locator_ = false;
};

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_SESSION_H_
