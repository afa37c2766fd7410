// Linked into the self-contained executable only (cmake/PluginStaticLink.cmake).
//
// The executable carries its own C library, whose name service would load
// the modules /etc/nsswitch.conf names (systemd's "resolve", "myhostname",
// "mymachines", ...) from the machine: shared objects built for the
// machine's C library, not the one linked in, or not there at all (Grafana's
// Alpine-based image, a bare /etc without nsswitch.conf, where the C
// library's default would even ask DNS before /etc/hosts). Host names are
// therefore looked up with the two sources built into the C library and
// nothing else: /etc/hosts, then the DNS servers of /etc/resolv.conf (its
// search list and options honoured), IPv4 and IPv6. libcurl's threaded
// resolver runs each lookup on a thread of its own, so a name that does not
// resolve holds up only its own exchange, and at most for its time limit.
#include <nss.h>

#include <cstdio>

namespace {

struct hostsFromFilesThenDns {
  hostsFromFilesThenDns() {
    if (__nss_configure_lookup("hosts", "files dns") != 0) {
      // Before the logger exists; still one JSON line, as the host reads them.
      std::fputs("{\"@level\":\"error\",\"@message\":\"cannot restrict host name lookups "
                 "to /etc/hosts and DNS\"}\n",
                 stderr);
    }
  }
};

// Before main, so before any thread could look a name up.
const hostsFromFilesThenDns kHostsFromFilesThenDns;

}  // namespace
