#include "sdk/backend/serve.h"

#include <absl/synchronization/mutex.h>

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <signal.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/backend/defaults.h"
#include "sdk/backend/grpc_cores.h"
#include "sdk/backend/handshake.h"
#include "sdk/backend/instance_manager.h"
#include "sdk/backend/serve_internal.h"
#include "sdk/backend/services.h"
#include "sdk/backend/standalone_serve.h"
#include "sdk/base/fd_io.h"
#include "sdk/log/log.h"

namespace sdk::backend {
namespace {

constexpr int32_t kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;
// How long in-flight calls (the Shutdown reply among them) get once the host
// asked to stop. A graceful gRPC shutdown also waits for every client
// connection to close, which the host's does not do while its broker and
// stdio streams are open, so this is in effect how long the stop takes.
// How long the whole stop may take before the process ends regardless: the
// host kills the process 2 s after Shutdown.
constexpr auto kStopGrace = std::chrono::milliseconds(100);
constexpr auto kStopLimit = std::chrono::milliseconds(1500);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// writeAll writes a notice; there is nowhere to report a failure.
void writeAll(int fd, std::string_view s) { static_cast<void>(sdk::WriteAll(fd, s)); }

// processArgs returns the command line the process was started with.
std::vector<std::string> processArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

sdk::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return sdk::Error::Make(std::string("executable path: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return sdk::Error::Make("executable path: too long");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// gRPC's own diagnostics go through the JSON logger, so every line on
// standard error stays one the host can read.
// logFromProtobuf gives protobuf's complaints (for instance about a string
// that is not valid UTF-8) the same JSON lines as everything else on
// standard error, which the host parses line by line.
void logFromProtobuf(google::protobuf::LogLevel severity, const char* file, int line,
                     const std::string& message) {
  sdk::log::Level level = sdk::log::Level::Error;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = sdk::log::Level::Info;
  if (severity == google::protobuf::LOGLEVEL_WARNING) level = sdk::log::Level::Warn;
  sdk::log::DefaultLogger().Log(level, message,
                                {"source", "protobuf", "file", file ? file : "", "line", line});
}

void logFromGrpc(gpr_log_func_args* args) {
  sdk::log::Level level = sdk::log::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = sdk::log::Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = sdk::log::Level::Info;
  sdk::log::DefaultLogger().Log(level, args->message ? args->message : "",
                                {"source", "grpc", "file", args->file ? args->file : "", "line",
                                 args->line});
}

class stopSignal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

std::atomic<bool> exitLogged{false};

void finishServing(const std::string& socketPath) {
  if (exitLogged.exchange(true)) return;
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    sdk::log::DefaultLogger().Warn("removing socket file", "path", socketPath, "error",
                                   std::strerror(errno));
  }
  sdk::log::DefaultLogger().Debug("Plugin server exited");
}

void redirectStdoutToNull() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::close(fd);
}

}  // namespace

sdk::Error Manage(std::string_view pluginID, InstanceFactory factory, ManageOpts opts) {
  ServeOptions so;
  so.PluginID = std::string(pluginID);
  so.GRPCSettings = opts.GRPCSettings;
  FillDefaults(&so);
  return Serve(std::move(factory), std::move(so));
}

void AddDataSourceServices(grpc::ServerBuilder* builder, const ServeOptions& opts,
                           const DataSourceServices& services) {
  builder->SetMaxReceiveMessageSize(opts.GRPCSettings.MaxReceiveMsgSize > 0
                                        ? opts.GRPCSettings.MaxReceiveMsgSize
                                        : kDefaultMaxReceiveMsgSize);
  builder->SetMaxSendMessageSize(
      opts.GRPCSettings.MaxSendMsgSize > 0 ? opts.GRPCSettings.MaxSendMsgSize : -1);
  builder->RegisterService(services.Data);
  builder->RegisterService(services.Diagnostics);
  builder->RegisterService(services.Resource);
  builder->RegisterService(services.Stream);
  if (opts.Interceptors) builder->experimental().SetInterceptorCreators(opts.Interceptors());
}

sdk::Error Serve(InstanceFactory factory, ServeOptions opts) {
  // First, before any other thread allocates: the allocator fixes how many
  // heaps it keeps at the first allocation of a second thread. Without the
  // policy the keeper only gives back what the allocator would have kept
  // anyway, so a refusal changes nothing else.
  static_cast<void>(KeepFreedMemory());
  // Debian builds abseil with its debug checks, so every absl::Mutex that
  // gRPC locks would also record the order of locks taken in a global graph,
  // with stack traces: CPU on each lock and memory that only grows. That is
  // a development aid; a serving plug-in does without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const sdk::log::Logger& log = sdk::log::DefaultLogger();

  FlagParse flags = ParseFlags(processArgs());
  if (flags.ExitStatus) {
    writeAll(2, flags.Output);
    std::exit(*flags.ExitStatus);
  }

  // Every serving mode: what the libraries log becomes JSON lines too.
  gpr_set_log_function(logFromGrpc);
  google::protobuf::SetLogHandler(logFromProtobuf);

  ProfilerConfig profiler = ProfilerFromEnv(opts.PluginID);
  log.Info("Profiler", "enabled", profiler.Enabled);
  if (profiler.Enabled) log.Info("Profiler", "port", profiler.Port);

  sdk::Result<std::string> exe = executablePath();
  if (!exe.Ok()) return exe.error();
  StandaloneInput standaloneIn = DefaultStandaloneInput();
  standaloneIn.Standalone = flags.Flags.Standalone;
  standaloneIn.Debug = flags.Flags.Debug;
  standaloneIn.Executable = exe.value();
  standaloneIn.PluginID = opts.PluginID;
  sdk::Result<StandalonePlan> plan = ResolveStandalone(standaloneIn);
  if (!plan.Ok()) return plan.error();
  if (plan->Mode == StandaloneMode::Standalone) return ServeStandalone(*plan, std::move(factory), opts);
  if (plan->Mode == StandaloneMode::Locator) RunLocator(*plan);

  log.Debug("Serving plugin", "plugins", OfferedPlugins(), "grpcCores",
            static_cast<int>(GrpcCores()));

  const char* cookie = std::getenv(kCookieKey);
  if (cookie == nullptr || kCookieValue != cookie) {
    writeAll(2, kCookieNotice);
    std::exit(1);
  }
  std::string notices;
  const int version = NegotiateVersion(env("PLUGIN_PROTOCOL_VERSIONS"), &notices);
  writeAll(2, notices);

  std::signal(SIGINT, SIG_IGN);
  const sdk::MemoryLimits& limits = sdk::ProcessMemoryLimits();
  if (!limits.EnvFault.empty()) {
    log.Warn("Memory limits: the environment variable is not used", "error", limits.EnvFault);
  }
  log.Debug("Memory limits", "plannedMiB", limits.PlannedMemory >> 20, "replyBudgetMiB",
            limits.ReplyBudget >> 20, "replyBudgetFrom", limits.ReplyBudgetFrom, "replyBodyMiB",
            limits.ReplyBodyBytes >> 20, "queryFramesMiB", limits.QueryFrameBytes >> 20,
            "callFramesMiB", limits.CallFrameBytes >> 20);
  // SIGTERM (what systemd sends when it stops the host) stops the server as
  // the host's Shutdown does, socket file removed, instead of ending the
  // process where it stands. It is blocked here, before any other thread
  // starts, and taken by sigwait on a thread of its own below.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string certificate;
  if (std::string clientCert = env("PLUGIN_CLIENT_CERT"); !clientCert.empty()) {
    if (!opts.AutoMTLS) {
      return sdk::Error::Make(
          "PLUGIN_CLIENT_CERT is set but automatic mTLS is not supported; refusing to serve "
          "without TLS");
    }
    sdk::Result<TLSSetup> tls = opts.AutoMTLS(clientCert);
    if (!tls.Ok()) {
      log.Error("plugin init error", "error", tls.error());
      return {};
    }
    credentials = tls->Credentials;
    certificate = tls->Certificate;
  }

  sdk::Result<std::string> socketPath = NewSocketPath(SocketDirectory());
  if (!socketPath.Ok()) {
    log.Error("plugin init error", "error", socketPath.error());
    return {};
  }
  const std::string path = socketPath.value();

  InstanceManager instances(std::move(factory));
  // Shared with the signal thread, which may outlive this function.
  auto stopping = std::make_shared<stopSignal>();
  stopSignal& stop = *stopping;
  std::thread([stopping, terminate] {
    int sig = 0;
    if (sigwait(&terminate, &sig) == 0) {
      sdk::log::DefaultLogger().Debug("Stopping on a signal", "signal", "SIGTERM");
      stopping->Notify();
    }
  }).detach();
  QueryThreads query;
  DataService data(&instances, &query.Workers, &query.Heap);
  DiagnosticsService diagnostics(&instances, opts.CollectMetrics);
  ResourceService resource(&instances);
  StreamService stream(&instances);
  ControllerService controller([&stop] { stop.Notify(); });
  BrokerService broker;
  StdioService stdio;

  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, credentials);
  AddDataSourceServices(&builder, opts, {&data, &diagnostics, &resource, &stream});
  builder.RegisterService(&controller);
  builder.RegisterService(&broker);
  builder.RegisterService(&stdio);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    log.Error("plugin init error", "error", "failed to listen on unix socket " + path);
    return {};
  }
  if (std::string group = env("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
    if (sdk::Error err = SetSocketGroup(path, group); !err.Ok()) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      ::unlink(path.c_str());
      log.Error("plugin init error", "error", err);
      return {};
    }
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  log.Debug("plugin address", "network", "unix", "address", path);
  if (const int err = sdk::WriteAll(1, HandshakeLine(version, "unix", path, certificate));
      err != 0) {
    log.Error("plugin init error", "error",
              std::string("writing the handshake line: ") + std::strerror(err));
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    finishServing(path);
    return {};
  }
  // Standard output belonged to the handshake; whatever a library writes
  // there later goes nowhere.
  redirectStdoutToNull();

  stop.Wait();
  // The host kills the process 2 s after Shutdown; make sure it ends first
  // even if a call does not finish.
  std::thread([path] {
    std::this_thread::sleep_for(kStopLimit);
    finishServing(path);
    std::_Exit(0);
  }).detach();
  server->Shutdown(std::chrono::system_clock::now() + kStopGrace);
  server->Wait();
  finishServing(path);
  return {};
}

}  // namespace sdk::backend
