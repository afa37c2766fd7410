// The serving entry's debugging switches: the standalone mode (-standalone,
// -debug), in which the plug-in serves its data-source services on a TCP
// address for a debugger while the host is pointed at it, and the locator
// mode, in which an executable the host starts only announces that address.
//
// ResolveStandalone is a pure decision over what it is given; the rest runs
// on the thread of the serving entry.
#ifndef SDK_BACKEND_STANDALONE_H_
#define SDK_BACKEND_STANDALONE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace sdk::backend {

// What the process does after its start-up entries.
enum class StandaloneMode {
  Serve,       // the normal plug-in: handshake, Unix socket
  Standalone,  // serve pluginv2 on a TCP address, no cookie, no handshake
  Locator,     // announce a standalone server's address to the host
};

struct StandalonePlan {
  StandaloneMode Mode = StandaloneMode::Serve;
  bool Debugger = false;  // write standalone.txt and pid.txt into Dir
  std::string Dir;        // where standalone.txt and pid.txt live
  std::string Address;    // as written in the files or variable
  pid_t Pid = 0;          // from pid.txt; 0 when none
};

// Everything the decision looks at, so tests can give their own.
struct StandaloneInput {
  bool Standalone = false;  // -standalone
  bool Debug = false;       // -debug
  std::string Executable;   // absolute path of the running executable
  std::string WorkingDirectory;
  std::string PluginID;
  std::function<std::optional<std::string>(const std::string& name)> Getenv;
  // Contents of a file, or nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> ReadFile;
  std::function<bool(pid_t)> ProcessAlive;
  std::function<sdk::Result<uint16_t>()> FreePort;  // a free loopback TCP port
};

// ResolveStandalone decides the mode as the host's SDK does:
// - Debugger mode: -standalone with -debug (or an executable named like a
//   Go debugger's binary). Dir is the first of the executable's directory,
//   its ../dist, <cwd>/dist (<cwd>/../dist when cwd ends in "pkg") and cwd
//   that holds plugin.json (none: error); the address is 127.0.0.1 with a
//   free port.
// - Otherwise Dir is the executable's directory and the address is the
//   variable GF_PLUGIN_GRPC_ADDRESS_<ID> if set, else Dir/standalone.txt
//   (trimmed), else empty; the PID is Dir/pid.txt (trimmed; missing or empty
//   is 0, not a number is an error "could not parse pid: ...").
// - -standalone without an address is an error ("standalone address must be
//   specified").
// - Without -standalone: Locator when there is an address and pid.txt names
//   a live process, or the address came from the variable and there is no
//   pid.txt; else Serve.
sdk::Result<StandalonePlan> ResolveStandalone(const StandaloneInput& in);

// DefaultStandaloneInput fills Getenv, ReadFile, ProcessAlive and FreePort
// with the real ones, and the working directory.
StandaloneInput DefaultStandaloneInput();

// ListenAddress turns a standalone address into what the server binds: an
// address without a host (":port" or "port") binds 127.0.0.1 only, so a
// debugging session does not open the data source to the network; an
// explicit host is kept.
std::string ListenAddress(std::string_view address);

// LocatorLine is the five-field handshake line "1|2|tcp|<address>|grpc\n".
std::string LocatorLine(std::string_view address);

// UsingAddressLine is the locator's periodic "[YYYY-MM-DD HH:MM:SS] using
// address: <address>\n" for the local time at unixSeconds.
std::string UsingAddressLine(int64_t unixSeconds, std::string_view address);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_STANDALONE_H_
