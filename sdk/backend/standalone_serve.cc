// Running the standalone and locator modes decided by ResolveStandalone.
#include "sdk/backend/standalone_serve.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "sdk/backend/serve.h"
#include "sdk/backend/serve_internal.h"
#include "sdk/backend/services.h"
#include "sdk/backend/standalone.h"
#include "sdk/base/civil_time.h"
#include "sdk/base/fd_io.h"
#include "sdk/log/log.h"

namespace sdk::backend {

namespace {

std::string join(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// writePrivateFile replaces path's content with text, readable by the owner
// only; a symbolic link in its place is refused rather than followed.
sdk::Error writePrivateFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sdk::Error::Make("writing " + path + ": " + std::strerror(errno));
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (err == 0) err = sdk::WriteAll(fd, text);
  // errno is read right after the call that failed: a later call may change it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return sdk::Error::Make("writing " + path + ": " + std::strerror(err));
  return sdk::Error();
}

}  // namespace

sdk::Error ServeStandalone(const StandalonePlan& plan, InstanceFactory factory,
                           const ServeOptions& opts) {
  const sdk::log::Logger& log = sdk::log::DefaultLogger();

  // SIGINT and SIGTERM end the server; they are taken by sigwait below and
  // blocked before gRPC starts its threads, which inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string listen = ListenAddress(plan.Address);
  InstanceManager instances(std::move(factory));
  QueryThreads query;
  DataService data(&instances, &query.Workers, &query.Heap);
  DiagnosticsService diagnostics(&instances, opts.CollectMetrics);
  ResourceService resource(&instances);
  StreamService stream(&instances);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  AddDataSourceServices(&builder, opts, {&data, &diagnostics, &resource, &stream});
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return sdk::Error::Make("standalone server: cannot listen on " + listen);
  }

  const std::string addressFile = join(plan.Dir, "standalone.txt");
  const std::string pidFile = join(plan.Dir, "pid.txt");
  if (plan.Debugger) {
    log.Info("Creating standalone address and pid files", "dir", plan.Dir);
    sdk::Error err = writePrivateFile(addressFile, plan.Address);
    if (err.Ok()) err = writePrivateFile(pidFile, std::to_string(::getpid()));
    if (!err.Ok()) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      ::unlink(addressFile.c_str());
      return err;
    }
  }
  log.Debug("Standalone plugin server", "capabilities",
            std::vector<std::string>{"diagnostics", "resources", "data", "stream"}, "address",
            listen);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();
  log.Debug("Plugin server exited");
  if (plan.Debugger) {
    log.Info("Cleaning up standalone address and pid files", "dir", plan.Dir);
    ::unlink(addressFile.c_str());
    ::unlink(pidFile.c_str());
  }
  return sdk::Error();
}

[[noreturn]] void RunLocator(const StandalonePlan& plan) {
  sdk::log::DefaultLogger().Debug("Running dummy plugin locator", "addr", plan.Address, "pid",
                                  std::to_string(plan.Pid));
  // The host reads these lines; there is nowhere to report a failure.
  auto writeOut = [](const std::string& s) { static_cast<void>(sdk::WriteAll(1, s)); };
  writeOut(LocatorLine(plan.Address));
  // The host talks to the standalone server from here on and ends this
  // process when it stops the plug-in.
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    writeOut(UsingAddressLine(sdk::UnixNanosNow() / 1000000000, plan.Address));
  }
}

}  // namespace sdk::backend
