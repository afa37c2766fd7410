#include "sdk/backend/standalone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "sdk/base/civil_time.h"
#include "sdk/backend/handshake.h"

namespace sdk::backend {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return std::string(s);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

sdk::Result<StandalonePlan> ResolveStandalone(const StandaloneInput& in) {
  StandalonePlan plan;
  const std::string exeDir = dirOf(in.Executable);
  const std::string exeName = in.Executable.substr(in.Executable.rfind('/') + 1);
  plan.Debugger = in.Standalone && (in.Debug || exeName.rfind("__debug_bin", 0) == 0 ||
                                    in.Executable.find("GoLand/___") != std::string::npos);
  bool fromVariable = false;
  if (plan.Debugger) {
    std::string base = in.WorkingDirectory;
    if (endsWith(base, "/pkg") || base == "pkg") base = join(base, "..");
    const std::string candidates[] = {exeDir, join(exeDir, "../dist"), join(base, "dist"),
                                      in.WorkingDirectory};
    bool found = false;
    for (const std::string& dir : candidates) {
      if (in.ReadFile(join(dir, "plugin.json"))) {
        plan.Dir = dir;
        found = true;
        break;
      }
    }
    if (!found) {
      return sdk::Error::Make("could not find plugin.json beside the executable, in ../dist, " +
                              join(base, "dist") + " or " + in.WorkingDirectory);
    }
    sdk::Result<uint16_t> port = in.FreePort();
    if (!port.Ok()) return sdk::Error::Make("standalone address: " + port.error().Message());
    plan.Address = "127.0.0.1:" + std::to_string(*port);
  } else {
    plan.Dir = exeDir;
    if (std::optional<std::string> v = in.Getenv(StandaloneAddressVariable(in.PluginID))) {
      plan.Address = trim(*v);
      fromVariable = true;
    } else if (std::optional<std::string> text = in.ReadFile(join(plan.Dir, "standalone.txt"))) {
      plan.Address = trim(*text);
    }
  }

  std::optional<std::string> pidText = in.ReadFile(join(plan.Dir, "pid.txt"));
  if (pidText) {
    const std::string t = trim(*pidText);
    if (!t.empty()) {
      int64_t pid = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), pid);
      if (res.ec != std::errc() || res.ptr != t.data() + t.size() || pid < 0 ||
          pid > int64_t{0x7fffffff}) {
        return sdk::Error::Make("could not parse pid: \"" + t + "\" in " + join(plan.Dir, "pid.txt"));
      }
      plan.Pid = static_cast<pid_t>(pid);
    }
  }

  if (in.Standalone) {
    if (plan.Address.empty()) return sdk::Error::Make("standalone address must be specified");
    plan.Mode = StandaloneMode::Standalone;
    return plan;
  }
  if (!plan.Address.empty()) {
    const bool alive = plan.Pid > 0 && in.ProcessAlive(plan.Pid);
    const bool noPidFile = plan.Pid == 0;
    if (alive || (fromVariable && noPidFile)) plan.Mode = StandaloneMode::Locator;
  }
  return plan;
}

StandaloneInput DefaultStandaloneInput() {
  StandaloneInput in;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) in.WorkingDirectory = cwd;
  in.Getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  in.ReadFile = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    // These files hold an address or a number; a bound keeps a stray large
    // file from being read whole.
    std::string text(4096, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    return text;
  };
  in.ProcessAlive = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; };
  in.FreePort = []() -> sdk::Result<uint16_t> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sdk::Error::Make(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;  // before close, which may change it
      ::close(fd);
      return sdk::Error::Make(std::string("free port: ") + std::strerror(err));
    }
    ::close(fd);
    return static_cast<uint16_t>(ntohs(addr.sin_port));
  };
  return in;
}

std::string ListenAddress(std::string_view address) {
  if (!address.empty() && address.front() == ':') return "127.0.0.1" + std::string(address);
  if (address.find(':') == std::string_view::npos) return "127.0.0.1:" + std::string(address);
  return std::string(address);
}

std::string LocatorLine(std::string_view address) {
  return std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kAppProtocolVersion) +
         "|tcp|" + std::string(address) + "|grpc\n";
}

std::string UsingAddressLine(int64_t unixSeconds, std::string_view address) {
  const sdk::CivilTime t =
      sdk::CivilFromUnixSeconds(unixSeconds + sdk::LocalUtcOffsetSeconds(unixSeconds));
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(t.Year), t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return "[" + std::string(stamp) + "] using address: " + std::string(address) + "\n";
}

}  // namespace sdk::backend
