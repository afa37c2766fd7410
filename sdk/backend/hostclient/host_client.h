// The host's side of the plug-in protocol, for tests and tools: start a
// plug-in executable with the host's environment, read its handshake line,
// talk gRPC to it over the announced socket, stop it.
//
// A PluginProcess is used from one thread at a time, except for its stubs,
// which gRPC allows to be used from several threads at once. Its destructor
// kills (SIGKILL) and reaps the process if it still runs.
#ifndef SDK_BACKEND_HOSTCLIENT_HOST_CLIENT_H_
#define SDK_BACKEND_HOSTCLIENT_HOST_CLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/proto/backend.grpc.pb.h"
#include "sdk/proto/health.grpc.pb.h"
#include "sdk/proto/plugin.grpc.pb.h"

namespace sdk::backend::hostclient {

// The six fields of a handshake line.
struct Handshake {
  int CoreVersion = 0;
  int AppVersion = 0;
  std::string Network;  // "unix" or "tcp"
  std::string Address;  // socket path or host:port
  std::string Protocol;
  std::string Certificate;  // empty without automatic mTLS
  std::string Line;         // as received, without the line end
};

// ParseHandshake reads a handshake line the way the host does: white space
// trimmed, fields split on "|", at least four, core version 1, network unix
// or tcp; protocol must be "grpc".
sdk::Result<Handshake> ParseHandshake(std::string_view line);

struct StartOptions {
  std::string Executable;
  std::vector<std::string> Args;  // after argv[0], which is Executable
  // The host's variables: grafana_plugin_type=datasource,
  // PLUGIN_PROTOCOL_VERSIONS=2, PLUGIN_MIN_PORT/PLUGIN_MAX_PORT. Off to start
  // the process as a user would.
  bool HostEnvironment = true;
  // Start from this process's environment (as the host does by default).
  bool InheritEnvironment = true;
  // Set (or, with an empty optional, remove) variables last; they win.
  std::map<std::string, std::optional<std::string>> Env;
  std::string WorkingDirectory;  // empty: this process's
  std::chrono::milliseconds HandshakeTimeout{60000};
};

// Exit is how a process ended: Status for a normal exit, Signal when killed.
struct Exit {
  std::optional<int> Status;
  std::optional<int> Signal;
};

class PluginProcess {
 public:
  // Spawn starts the executable with its standard output and error on
  // pipes, which background threads collect. It does not wait for anything.
  static sdk::Result<std::unique_ptr<PluginProcess>> Spawn(const StartOptions& opts);

  // Start spawns, waits for the handshake line (failing if the process ends
  // or the timeout passes first) and connects a channel to the announced
  // plaintext endpoint.
  static sdk::Result<std::unique_ptr<PluginProcess>> Start(const StartOptions& opts);

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const Handshake& handshake() const { return handshake_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

  pluginv2::Data::Stub& Data() { return *data_; }
  pluginv2::Diagnostics::Stub& Diagnostics() { return *diagnostics_; }
  pluginv2::Resource::Stub& Resource() { return *resource_; }
  pluginv2::Stream::Stub& Stream() { return *stream_; }
  plugin::GRPCController::Stub& Controller() { return *controller_; }
  plugin::GRPCBroker::Stub& Broker() { return *broker_; }
  plugin::GRPCStdio::Stub& Stdio() { return *stdio_; }
  grpc::health::v1::Health::Stub& Health() { return *health_; }

  // Shutdown calls GRPCController/Shutdown as the host does at stop. The
  // process may end before it answers; that is not an error.
  grpc::Status Shutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // Wait waits up to timeout for the process to end and returns how; an
  // error if it still runs. Once it ended, the output threads are joined, so
  // Stdout/Stderr are complete.
  sdk::Result<Exit> Wait(std::chrono::milliseconds timeout);

  // Kill sends SIGKILL (if the process still runs) and reaps it.
  void Kill();

  // Everything read so far; complete after Wait succeeded.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  PluginProcess() = default;
  sdk::Error readHandshake(std::chrono::milliseconds timeout);
  void connect();
  void joinReaders();

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  mutable std::mutex mu_;  // guards out_, err_, outEOF_
  std::condition_variable cv_;
  std::string out_, err_;
  bool outEOF_ = false;
  std::thread outReader_, errReader_;
  Handshake handshake_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Stream::Stub> stream_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;
  std::unique_ptr<plugin::GRPCBroker::Stub> broker_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
};

}  // namespace sdk::backend::hostclient

#endif  // SDK_BACKEND_HOSTCLIENT_HOST_CLIENT_H_
