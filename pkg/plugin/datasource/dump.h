// The diagnostic dump files: the last reply body and the last decoded event
// list, each replaced whole on every write.
#ifndef PKG_PLUGIN_DATASOURCE_DUMP_H_
#define PKG_PLUGIN_DATASOURCE_DUMP_H_

#include <cstdint>
#include <mutex>
#include <string_view>

#include "sdk/base/error.h"

namespace plugin {

// The names are used as they stand; where they are not absolute paths (as on
// Linux) they name files in the process's working directory.
inline constexpr const char* kRawReplyDump = "c:\\tmp\\grafana.data";
inline constexpr const char* kEventDump = "c:\\tmp\\grafana.xxx";

// dumpFile writes one dump in pieces, for a text too large to build whole
// first. The file is opened for writing, created with mode 0644 (the umask
// applies) or keeping its mode when it exists; once closed it holds exactly
// the pieces written, as if it had been truncated first. Writers of the same
// name in this process take turns from construction to Close (or
// destruction), so two queries finishing at the same moment never leave a
// mix of both dumps. Used by one thread.
class dumpFile {
 public:
  explicit dumpFile(const char* name);
  // Closes the file if Close was not called, ignoring failures.
  ~dumpFile();
  dumpFile(const dumpFile&) = delete;
  dumpFile& operator=(const dumpFile&) = delete;

  // Write adds bytes at the end. After a failure it does nothing.
  void Write(std::string_view bytes);

  // Close cuts the file to the bytes written, closes it and returns the
  // first failure (to open, write or close). After a failed write the file
  // holds the bytes written before it.
  sdk::Error Close();

 private:
  void fail(const char* what);

  std::unique_lock<std::mutex> hold_;
  const char* name_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t written_ = 0;
  sdk::Error err_;
};

// writeDump writes bytes to the file name as one dumpFile does. Returns the
// failure to open or write, which callers ignore: the dump is a diagnostic
// aid only.
sdk::Error writeDump(const char* name, std::string_view bytes);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_DUMP_H_
