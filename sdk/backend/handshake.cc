/*
 * Turns command-line arguments and environment variables into start-up settings, and prepares the
 * socket and text through which the host finds the server. The public functions don't call one
 * another; the caller carries values between them, such as the version from NegotiateVersion into
 * HandshakeLine, or a path from NewSocketPath into SetSocketGroup once a socket is bound there.
 * Problems come back as values: an exit status with its output, appended notices, or an Error. The
 * caller does the writing and exiting.
 */
#include "sdk/backend/handshake.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

namespace sdk::backend {
namespace {

// One row per switch. The pointer to member lets ParseFlags store a value without naming the
// switch, so a new boolean flag needs only a Flags member and a row in kFlags.
struct flagDef {
  const char* name;
  const char* usage;
  bool Flags::*field;
};

// Sorted by name: the usage text lists them in this order.
const flagDef kFlags[] = {
    {"debug", "run the plug-in under a debugger (together with -standalone)", &Flags::Debug},
    {"standalone", "run the plug-in as a standalone gRPC server", &Flags::Standalone},
};

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const flagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    out += "\n    \t";
    out += f.usage;
    out += "\n";
  }
  return out;
}

// Only these spellings count, so "tRUE", "yes" and the empty string give nullopt, which ParseFlags
// reports as an error, not as false.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// quoteText writes s in double quotes with '"', '\\' and control bytes escaped.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range and the table index
  // non-negative. A newline, 0x0a, becomes \x0a: hex[0] is '0' and hex[10] is 'a'. Bytes from 0x80
  // up pass through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Unset and empty both come back as "", so a caller that must tell them apart has to use getenv
// itself.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& argv) {
  FlagParse r;
  const std::string program = argv.empty() ? "plugin" : argv[0];
  auto fail = [&](const std::string& message) {
    r.ExitStatus = 2;
    r.Output = message + "\n" + usage(program);
    return r;
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    // An empty argument, a lone "-" or a word without a dash ends the flags; whatever follows is
    // not examined.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    // Catches "---x", "-=1" and the like before the name is split from its value.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // Splits at the first '=', copying the value before the name is cut. "-debug=" therefore has a
    // present but empty value, which parseBool rejects, while "-debug" has none and means true.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const flagDef* def = nullptr;
    for (const flagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      // Help is looked for only after the table, so a flag defined as "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        r.ExitStatus = 0;
        r.Output = usage(program);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A value is read only after '='. In "-debug false" the switch turns on, and "false" then ends
    // the flags as an ordinary argument.
    bool on = true;
    if (value) {
      std::optional<bool> parsed = parseBool(*value);
      if (!parsed) {
        return fail("invalid boolean value " + quoteText(*value) + " for -" + name + ": parse error");
      }
      on = *parsed;
    }
    // Given twice, a switch keeps its last value: "-debug -debug=false" leaves it off.
    r.Flags.*(def->field) = on;
  }
  return r;
}

int NegotiateVersion(std::string_view hostVersions, std::string* notices) {
  while (!hostVersions.empty()) {
    std::size_t comma = hostVersions.find(',');
    std::string_view item = hostVersions.substr(0, comma);
    // Without a comma, substr above took the whole rest and the empty view ends the loop. "a,,2"
    // yields "a", "" and "2", but a trailing comma yields no extra empty item.
    hostVersions = comma == std::string_view::npos ? std::string_view() : hostVersions.substr(comma + 1);
    std::string_view digits = item;
    // from_chars does not accept a leading plus sign, so it is removed here and "+2" counts as a
    // number.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole item must be consumed: "2x", " 2" and a number too large for 64 bits are all
    // reported. The parsed value itself is not used.
    if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      *notices += "server sent invalid plugin version " + quoteText(item);
      continue;
    }
  }
  // Version 2 is the only one offered: it is chosen when the host lists it,
  // and announced all the same when not, so that the host reports the
  // mismatch.
  return kAppProtocolVersion;
}

ProfilerConfig ProfilerFromEnv(std::string_view pluginID) {
  ProfilerConfig c;
  // Uses getenv directly because being set matters even when the value is empty: the newer switch
  // is then ignored, and profiling is on only if the value equals pluginID.
  if (const char* legacy = std::getenv("GF_PLUGINS_PROFILER")) {
    c.Enabled = pluginID == legacy;
  } else {
    c.Enabled = env("GF_PLUGIN_PROFILING_ENABLED") == "true";
  }
  c.Port = env("GF_PLUGINS_PROFILER_PORT");
  if (c.Port.empty()) c.Port = env("GF_PLUGIN_PROFILING_PORT");
  if (c.Port.empty()) c.Port = "6060";
  return c;
}

std::string StandaloneAddressVariable(std::string_view pluginID) {
  std::string name = "GF_PLUGIN_GRPC_ADDRESS_";
  // Converts ASCII letters by hand, so the result does not depend on the locale. "my-ds.2" gives
  // the suffix "MY_DS.2".
  for (char c : pluginID) {
    if (c == '-') {
      name.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      name.push_back(c);
    }
  }
  return name;
}

std::string SocketDirectory() {
  std::string dir = env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  return dir;
}

sdk::Result<std::string> NewSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<uint32_t> dist;
  // Trailing slashes are dropped so that "/run/x/" gives "/run/x/plugin7" without a double slash;
  // a lone "/" is kept.
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + "/plugin" + std::to_string(dist(gen));
    // The path must leave room for the terminating null: with a 108-byte sun_path, 107 characters
    // fit and 108 do not.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return sdk::Error::Make("socket path too long: " + path);
    }
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a name in use. Any
    // result other than ENOENT uses up an attempt and draws another number.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return sdk::Error::Make("no unused socket name in " + dir);
}

sdk::Error SetSocketGroup(const std::string& path, const std::string& group) {
  gid_t gid = 0;
  unsigned long long numeric = 0;
  auto res = std::from_chars(group.data(), group.data() + group.size(), numeric);
  // Only a text that is a number from end to end and within gid_t's range is taken as a gid.
  // Others, "12ab" for example, are looked up as group names.
  if (!group.empty() && res.ec == std::errc() && res.ptr == group.data() + group.size() &&
      numeric <= static_cast<gid_t>(-1)) {
    gid = static_cast<gid_t>(numeric);
  } else {
    // The word struct is required, since the parameter group hides the type of the same name.
    struct group gr {};
    struct group* found = nullptr;
    std::string buf(16384, '\0');
    int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
    // A name that does not exist gives rc 0 with found null, so the system's error text is added
    // only when rc is set.
    if (rc != 0 || found == nullptr) {
      return sdk::Error::Make("failed to find gid from \"" + group + "\"" +
                              (rc != 0 ? std::string(": ") + std::strerror(rc) : std::string()));
    }
    gid = gr.gr_gid;
  }
  // A uid of -1 leaves the owner unchanged.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return sdk::Error::Make("error setting group owner of socket: " + std::string(std::strerror(errno)));
  }
  // Follows the change of group, so that the group permission opens the socket to the new group
  // and not to the one it was created with.
  if (::chmod(path.c_str(), 0660) != 0) {
    return sdk::Error::Make("error setting mode of socket: " + std::string(std::strerror(errno)));
  }
  return {};
}

std::string HandshakeLine(int appVersion, std::string_view network, std::string_view address,
                          std::string_view certificate) {
  std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(appVersion) + "|";
  line.append(network);
  line.push_back('|');
  line.append(address);
  line.append("|grpc|");
  // An empty certificate still leaves the bar before it, so the number of fields stays the same.
  line.append(certificate);
  line.push_back('\n');
  return line;
}

}  // namespace sdk::backend
