// The diagnostic dump files: the last reply body and the last decoded event
// list, each replaced whole on every write.
#ifndef PKG_PLUGIN_DATASOURCE_DUMP_H_
#define PKG_PLUGIN_DATASOURCE_DUMP_H_

#include <string_view>

#include "sdk/base/error.h"

namespace plugin {

// The names are used as they stand; where they are not absolute paths (as on
// Linux) they name files in the process's working directory.
inline constexpr const char* kRawReplyDump = "c:\\tmp\\grafana.data";
inline constexpr const char* kEventDump = "c:\\tmp\\grafana.xxx";

// writeDump writes bytes to the file name: created with mode 0644 (the umask
// applies), or truncated keeping its mode when it exists. Writers of the same
// name in this process take turns, so two queries finishing at the same
// moment never leave a mix of both bodies. Returns the failure to open or
// write, which callers ignore: the dump is a diagnostic aid only.
sdk::Error writeDump(const char* name, std::string_view bytes);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_DUMP_H_
