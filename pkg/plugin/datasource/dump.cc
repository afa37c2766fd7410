#include "pkg/plugin/datasource/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plugin {
namespace {

// One lock per dump name: the two dumps never wait for each other.
std::mutex& lockFor(const char* name) {
  static std::mutex rawReply;
  static std::mutex events;
  static std::mutex other;
  if (std::strcmp(name, kRawReplyDump) == 0) return rawReply;
  if (std::strcmp(name, kEventDump) == 0) return events;
  return other;
}

}  // namespace

// A regular file is not truncated when opened but overwritten in place and
// cut to the new size at the end: its cached pages are reused instead of
// being freed and allocated again, which for a body of tens of megabytes costs
// more than the write itself. What the file holds in the end is the same.
dumpFile::dumpFile(const char* name) : hold_(lockFor(name)), name_(name) {
  fd_ = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fail("open");
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail("stat");
    return;
  }
  // Other kinds of file (a device, a pipe) have no length to cut, and
  // O_TRUNC would leave them alone too.
  regular_ = S_ISREG(st.st_mode);
}

dumpFile::~dumpFile() {
  if (fd_ >= 0) Close().IgnoreError();  // an unreported dump is only a lost diagnostic
}

void dumpFile::fail(const char* what) {
  if (!err_.Ok()) return;  // the first failure is the one reported
  err_ = sdk::Error::Make(std::string(what) + " " + name_ + ": " + std::strerror(errno));
}

void dumpFile::Write(std::string_view bytes) {
  if (fd_ < 0 || !err_.Ok()) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<uint64_t>(n);
  }
}

sdk::Error dumpFile::Close() {
  if (fd_ >= 0) {
    // Also after a failed write: the old bytes behind those written go.
    if (regular_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail("truncate");
    if (::close(fd_) != 0) fail("close");
    fd_ = -1;
  }
  if (hold_.owns_lock()) hold_.unlock();
  return err_;
}

sdk::Error writeDump(const char* name, std::string_view bytes) {
  dumpFile f(name);
  f.Write(bytes);
  return f.Close();
}

}  // namespace plugin
