// Showing a plug-in's standard-error lines the way the host reads them:
// each line is parsed as one JSON log entry ("@level", "@message",
// "@timestamp" and key/value members); a line that is not such an entry is
// kept raw, at the level its "[INFO]"-style prefix names, else at debug.
// Stateless; safe from any thread.
#ifndef TOOLS_HOSTCTL_LOG_VIEW_H_
#define TOOLS_HOSTCTL_LOG_VIEW_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostctl {

enum class LogLevel { Debug, Info, Warn, Error };

struct LogLine {
  LogLevel Level = LogLevel::Debug;
  std::string Message;    // the raw line when Raw
  std::string Timestamp;  // as sent; empty when absent or Raw
  // Other members in the order sent: key and value as JSON text, except
  // that texts are given unquoted.
  std::vector<std::pair<std::string, std::string>> Args;
  bool Raw = false;
  // Why a line that looks like JSON was kept raw, e.g. "@message is not a
  // string" (a fault the host's log reader does not survive); else empty.
  std::string Fault;
};

// ParseLogLine reads one line (without its line end) by the host's rules:
// the "@level" names trace/debug (shown as debug), info, warn or error, case
// and surrounding white space ignored; "@timestamp", when present, must read
// YYYY-MM-DDTHH:MM:SS.ffffff followed by Z or ±HH:MM; "@message" and
// "@level" must be texts. Anything else is a raw line.
LogLine ParseLogLine(std::string_view line);

// FormatLogLine writes an entry in Grafana's logfmt style:
//   t=<timestamp> level=info logger=plugin.<id> msg="Profiler" enabled=false
std::string FormatLogLine(const LogLine& entry, std::string_view pluginId);

// ParseLogLevel reads "debug", "info", "warn" or "error"; false otherwise.
bool ParseLogLevel(std::string_view text, LogLevel* out);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_LOG_VIEW_H_
