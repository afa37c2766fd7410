#include "sdk/backend/hostclient/host_client.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

extern char** environ;

namespace sdk::backend::hostclient {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// buildEnv returns NAME=value texts: this process's environment (if asked),
// then the host's variables, then opts.Env, later ones replacing earlier.
std::vector<std::string> buildEnv(const StartOptions& opts) {
  std::map<std::string, std::string> vars;
  if (opts.InheritEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  if (opts.HostEnvironment) {
    vars["grafana_plugin_type"] = "datasource";
    vars["PLUGIN_PROTOCOL_VERSIONS"] = "2";
    vars["PLUGIN_MIN_PORT"] = "10000";
    vars["PLUGIN_MAX_PORT"] = "25000";
  }
  for (const auto& [k, v] : opts.Env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void drain(int fd, std::mutex* mu, std::condition_variable* cv, std::string* sink, bool* eof) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(*mu);
    if (n <= 0) {
      if (eof != nullptr) *eof = true;
      cv->notify_all();
      break;
    }
    sink->append(buf, static_cast<std::size_t>(n));
    cv->notify_all();
  }
  ::close(fd);
}

Exit exitFromStatus(int status) {
  Exit e;
  if (WIFEXITED(status)) e.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.Signal = WTERMSIG(status);
  return e;
}

}  // namespace

sdk::Result<Handshake> ParseHandshake(std::string_view line) {
  Handshake h;
  h.Line = std::string(trim(line));
  std::vector<std::string_view> fields;
  std::string_view rest = h.Line;
  for (;;) {
    std::size_t bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.size() < 4) return sdk::Error::Make("Unrecognized remote plugin message: " + h.Line);
  auto core = parseInt(fields[0]);
  auto app = parseInt(fields[1]);
  if (!core || *core != 1) return sdk::Error::Make("bad core protocol version in: " + h.Line);
  if (!app) return sdk::Error::Make("bad app protocol version in: " + h.Line);
  h.CoreVersion = *core;
  h.AppVersion = *app;
  h.Network = std::string(fields[2]);
  if (h.Network != "unix" && h.Network != "tcp") return sdk::Error::Make("unknown network: " + h.Network);
  h.Address = std::string(fields[3]);
  if (fields.size() < 5 || fields[4] != "grpc") {
    return sdk::Error::Make("plugin does not speak grpc: " + h.Line);
  }
  h.Protocol = std::string(fields[4]);
  if (fields.size() >= 6) h.Certificate = std::string(fields[5]);
  return h;
}

sdk::Result<std::unique_ptr<PluginProcess>> PluginProcess::Spawn(const StartOptions& opts) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return sdk::Error::Make(errnoText("pipe", errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return sdk::Error::Make(errnoText("pipe", err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!opts.WorkingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, opts.WorkingDirectory.c_str());
  }

  std::vector<std::string> argStore;
  argStore.push_back(opts.Executable);
  argStore.insert(argStore.end(), opts.Args.begin(), opts.Args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(opts);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.Executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return sdk::Error::Make(errnoText(("starting " + opts.Executable).c_str(), rc));
  }

  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->pid_ = pid;
  PluginProcess* raw = p.get();
  p->outReader_ = std::thread(drain, outPipe[0], &raw->mu_, &raw->cv_, &raw->out_, &raw->outEOF_);
  p->errReader_ = std::thread(drain, errPipe[0], &raw->mu_, &raw->cv_, &raw->err_, nullptr);
  return p;
}

sdk::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const StartOptions& opts) {
  sdk::Result<std::unique_ptr<PluginProcess>> p = Spawn(opts);
  if (!p.Ok()) return p;
  if (sdk::Error err = p.value()->readHandshake(opts.HandshakeTimeout); !err.Ok()) return err;
  p.value()->connect();
  return p;
}

sdk::Error PluginProcess::readHandshake(std::chrono::milliseconds timeout) {
  std::string line;
  {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = cv_.wait_for(lock, timeout, [this] {
      return out_.find('\n') != std::string::npos || outEOF_;
    });
    if (!ready) return sdk::Error::Make("timeout while waiting for plugin to start");
    std::size_t nl = out_.find('\n');
    if (nl == std::string::npos) {
      return sdk::Error::Make("plugin exited before we could connect; stderr: " + err_);
    }
    line = out_.substr(0, nl);
  }
  sdk::Result<Handshake> h = ParseHandshake(line);
  if (!h.Ok()) return h.error();
  handshake_ = std::move(h).value();
  return {};
}

void PluginProcess::connect() {
  std::string target = handshake_.Network == "unix" ? "unix:" + handshake_.Address : handshake_.Address;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  data_ = pluginv2::Data::NewStub(channel_);
  diagnostics_ = pluginv2::Diagnostics::NewStub(channel_);
  resource_ = pluginv2::Resource::NewStub(channel_);
  stream_ = pluginv2::Stream::NewStub(channel_);
  controller_ = plugin::GRPCController::NewStub(channel_);
  broker_ = plugin::GRPCBroker::NewStub(channel_);
  stdio_ = plugin::GRPCStdio::NewStub(channel_);
  health_ = grpc::health::v1::Health::NewStub(channel_);
}

grpc::Status PluginProcess::Shutdown(std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  plugin::Empty req;
  plugin::Empty reply;
  return controller_->Shutdown(&ctx, req, &reply);
}

sdk::Result<Exit> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = exitFromStatus(status);
      joinReaders();
      return *exit_;
    }
    if (r < 0 && errno != EINTR) return sdk::Error::Make(errnoText("waitpid", errno));
    if (std::chrono::steady_clock::now() >= until) {
      return sdk::Error::Make("process " + std::to_string(pid_) + " still running");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::Kill() {
  if (exit_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = exitFromStatus(status);
  joinReaders();
}

void PluginProcess::joinReaders() {
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

PluginProcess::~PluginProcess() {
  // Stubs and channel go before the process, so no call waits on it.
  health_.reset();
  stdio_.reset();
  broker_.reset();
  controller_.reset();
  stream_.reset();
  resource_.reset();
  diagnostics_.reset();
  data_.reset();
  channel_.reset();
  Kill();
  joinReaders();
}

std::string PluginProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string PluginProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

}  // namespace sdk::backend::hostclient
