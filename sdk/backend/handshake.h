// The start-up side of the host's plug-in protocol: command-line flags, the
// magic cookie, protocol version negotiation, the listening socket's name and
// group, and the handshake line. Pure functions over their inputs except
// where noted; none keeps state.
#ifndef SDK_BACKEND_HANDSHAKE_H_
#define SDK_BACKEND_HANDSHAKE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"

namespace sdk::backend {

// The magic cookie: the host sets kCookieKey to kCookieValue.
inline constexpr const char* kCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kCookieValue = "datasource";
// What a start without the cookie writes to standard error before exit 1.
inline constexpr std::string_view kCookieNotice =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;

// The serving entry's own switches.
struct Flags {
  bool Standalone = false;
  bool Debug = false;
};

// FlagParse is the outcome of ParseFlags. When ExitStatus is set the process
// must write Output to standard error and exit with that status (usage after
// -h, or an error and usage after a bad flag).
struct FlagParse {
  sdk::backend::Flags Flags;
  std::optional<int> ExitStatus;
  std::string Output;
};

// ParseFlags reads argv (argv[0] is the program) with the host language's
// flag rules: "-name", "--name", "-name=value" (bool values 1/0, t/f,
// true/false in the usual cases), parsing stops at the first non-flag
// argument or after "--".
FlagParse ParseFlags(const std::vector<std::string>& argv);

// NegotiateVersion returns the application protocol version to announce
// given the host's PLUGIN_PROTOCOL_VERSIONS text: always 2, the only one
// offered. Items that are not decimal integers are reported by appending
// `server sent invalid plugin version "<item>"` (no newline) to *notices.
int NegotiateVersion(std::string_view hostVersions, std::string* notices);

// Profiling switches read from the environment: GF_PLUGINS_PROFILER (if set,
// on exactly when it equals pluginID), else GF_PLUGIN_PROFILING_ENABLED ==
// "true"; the port from GF_PLUGINS_PROFILER_PORT, then
// GF_PLUGIN_PROFILING_PORT, else "6060".
struct ProfilerConfig {
  bool Enabled = false;
  std::string Port;
};
ProfilerConfig ProfilerFromEnv(std::string_view pluginID);

// StandaloneAddressVariable is "GF_PLUGIN_GRPC_ADDRESS_" followed by pluginID
// upper-cased with "-" turned into "_".
std::string StandaloneAddressVariable(std::string_view pluginID);

// SocketDirectory is PLUGIN_UNIX_SOCKET_DIR if set and non-empty, else
// $TMPDIR if non-empty, else "/tmp".
std::string SocketDirectory();

// NewSocketPath returns "<dir>/plugin<digits>" for a name not in use in dir,
// or an error when no such path fits a Unix socket address (107 bytes).
sdk::Result<std::string> NewSocketPath(const std::string& dir);

// SetSocketGroup gives the socket at path the group named by group (a
// numeric gid or a name from the group database) and mode 0660.
sdk::Error SetSocketGroup(const std::string& path, const std::string& group);

// HandshakeLine is the single line announcing the endpoint to the host:
// "1|2|<network>|<address>|grpc|<certificate>\n".
std::string HandshakeLine(int appVersion, std::string_view network, std::string_view address,
                          std::string_view certificate);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_HANDSHAKE_H_
