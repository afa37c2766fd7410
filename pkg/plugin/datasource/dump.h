// The diagnostic dump files: the last reply body and the last decoded event
// list, each replaced whole on every write.
#ifndef PKG_PLUGIN_DATASOURCE_DUMP_H_
#define PKG_PLUGIN_DATASOURCE_DUMP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "sdk/base/error.h"

namespace plugin {

// The names are used as they stand; where they are not absolute paths (as on
// Linux) they name files in the process's working directory.
inline constexpr const char* kRawReplyDump = "c:\\tmp\\grafana.data";
inline constexpr const char* kEventDump = "c:\\tmp\\grafana.xxx";

// dumpFile writes one dump in pieces, for a text too large to build whole
// first. The pieces go to a new unnamed file (O_TMPFILE) in the dump's
// directory, which Close links in under a temporary name and puts in place
// of the dump in one step: a reader of the dump always sees one whole dump,
// never a mix of two or a half-written one, and a process that dies while it
// writes leaves no file. (Writers of the same dump take turns: see
// writeInTurn.) Where the file system offers no unnamed
// files, a named temporary file "<dump>.tmp-<pid>-<n>" beside the dump is
// written instead.
//
// Nothing at the dump's path is ever opened or followed: when the path holds
// anything but a regular file (a symbolic link, a named pipe, a directory, a
// device) the dump is not written and the thing is left alone. A new dump
// is created with mode 0644 (the umask applies); a dump that exists keeps
// its mode. The first failure to write a dump in the process's life is
// logged once, at warning level. Used by one thread.
class dumpFile {
 public:
  explicit dumpFile(const char* name);
  // Discards the temporary file if Close was not called.
  ~dumpFile();
  dumpFile(const dumpFile&) = delete;
  dumpFile& operator=(const dumpFile&) = delete;

  // Write adds bytes at the end. After a failure it does nothing.
  void Write(std::string_view bytes);

  // Close puts the bytes written in place of the dump and returns the first
  // failure (to create, write, close or put in place). After a failure the dump
  // keeps what it held before and the temporary file is removed.
  sdk::Error Close();

 private:
  void openNamed();
  std::string tempName() const;
  bool linkUnnamed(int fd);
  void fail(const char* what, int err);
  void replace();
  void discard();

  const char* name_;
  std::string temp_;  // the temporary file's name; empty while it has none
  int fd_ = -1;
  bool closed_ = false;
  sdk::Error err_;
};

// RemoveStaleDumpFiles removes the temporary files of both dumps that
// processes now gone left behind ("<dump>.tmp-<pid>-<n>" whose process no
// longer exists; regular files only), and returns how many. The plug-in
// calls it once as it starts.
int RemoveStaleDumpFiles();

// writeInTurn runs write, which replaces the dump name whole (through a
// dumpFile), one writer of that dump at a time. A writer that finds the dump
// being written waits for that write to end; of the writers waiting by then
// only the newest writes, and the older ones' texts are never written. So
// when writeInTurn returns the dump holds this writer's text or that of a
// writer that came later, and the queries of a dashboard's burst write the
// dump a few times instead of once each, every write costing directory and
// journal work. A writer waits for at most the write under way and one
// more. Returns whether write ran. write may throw; the turn passes on.
bool writeInTurn(const char* name, const std::function<void()>& write);

// dumpWritersWaiting is how many writers of the dump name wait for their
// turn now (for tests).
int dumpWritersWaiting(const char* name);

// writeDump writes bytes to the dump name with one dumpFile, in turn.
// Returns the failure (none when a later writer's text took its place),
// which callers ignore: the dump is a diagnostic aid only (and the first
// failure is logged).
sdk::Error writeDump(const char* name, std::string_view bytes);

// Whether a decoder also puts the reply it takes over into the raw reply
// dump; None: no dump at all, neither the reply nor the event list (the
// data source's dumps are switched off).
enum class replyDump { Skip, Write, None };

// dumpAlongside runs a dump's write on a thread of its own while the query
// goes on, when the dump is large enough for that to pay; otherwise, or
// where no thread can be started, at once. Wait, or the destructor,
// returns once the write is done, so a query's dumps are on disk when it
// returns. What the write reads must stay as it is until then.
class dumpAlongside {
 public:
  // large: whether the write is worth a thread. An empty write does nothing.
  dumpAlongside(std::function<void()> write, bool large);
  ~dumpAlongside() { Wait(); }
  dumpAlongside(const dumpAlongside&) = delete;
  dumpAlongside& operator=(const dumpAlongside&) = delete;

  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_DUMP_H_
