#include "pkg/plugin/datasource/dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "sdk/base/fd_io.h"
#include "sdk/log/log.h"

namespace plugin {
namespace {

// Files past 2 GiB on 32-bit systems without changing off_t for the whole
// program (0 where it is not needed).
#ifdef O_LARGEFILE
constexpr int kLargeFile = O_LARGEFILE;
#else
constexpr int kLargeFile = 0;
#endif

std::atomic<bool> failureLogged{false};
std::atomic<uint64_t> tempCounter{0};

// What follows a dump's name in the name of its temporary file, then the
// writer's process id, "-" and a number.
constexpr const char* kTempMark = ".tmp-";

// directoryOf names the directory a dump's file lies in.
std::string directoryOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) return ".";
  if (slash == name) return "/";
  return std::string(name, slash);
}

// staleWriter reads the process id from a temporary file's name
// ("<dump>.tmp-<pid>-<n>") and tells whether that process is gone.
bool staleWriter(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  long long pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 4194304) return false;
    pid = pid * 10 + (c - '0');
  }
  for (const char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return false;
  }
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// logFirstFailure writes the first dump failure of the process to the log:
// in a standard install the working directory is not writable, and a dump
// that silently never appears helps no one. Later failures stay quiet.
void logFirstFailure(const sdk::Error& err) {
  if (failureLogged.exchange(true)) return;
  char cwd[PATH_MAX];
  const char* dir = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?";
  sdk::log::DefaultLogger().Warn("Diagnostic dump not written; later failures are not logged",
                                 "error", err, "directory", std::string(dir));
}

}  // namespace

dumpFile::dumpFile(const char* name) : name_(name) {
  struct stat64 st {};  // 64-bit inode numbers also on a 32-bit system
  bool exists = false;
  if (::lstat64(name, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      err_ = sdk::Error::Make(std::string("dump ") + name +
                              ": the path holds something other than a regular file; left alone");
      return;
    }
    exists = true;
  } else if (errno != ENOENT) {
    fail("stat", errno);
    return;
  }
  // An unnamed file in the dump's directory: the bytes have no name until
  // Close links them in, so a process ended while it writes (killed, out of
  // power) leaves nothing behind. Where the file system has no unnamed files
  // a named temporary file is used, which RemoveStaleDumpFiles clears at the
  // next start if the process dies before Close.
  fd_ = ::open(directoryOf(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | kLargeFile, 0644);
  if (fd_ < 0) openNamed();
  if (fd_ >= 0 && exists && ::fchmod(fd_, st.st_mode & 07777) != 0) fail("chmod", errno);
}

void dumpFile::openNamed() {
  temp_ = tempName();
  // A fresh name of our own: O_EXCL never opens (or follows) what is there;
  // O_NONBLOCK is a second guard against ever waiting on a named pipe.
  fd_ =
      ::open(temp_.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | kLargeFile, 0644);
  if (fd_ < 0) {
    const int e = errno;
    temp_.clear();
    fail("create", e);
  }
}

std::string dumpFile::tempName() const {
  return std::string(name_) + kTempMark + std::to_string(::getpid()) + "-" +
         std::to_string(tempCounter.fetch_add(1, std::memory_order_relaxed));
}

// linkUnnamed gives the unnamed file its temporary name, just before it
// takes the dump's place.
bool dumpFile::linkUnnamed(int fd) {
  temp_ = tempName();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int e = errno;
  temp_.clear();
  fail("link", e);
  return false;
}

dumpFile::~dumpFile() {
  if (!closed_) Close().IgnoreError();  // an unreported dump is only a lost diagnostic
}

void dumpFile::fail(const char* what, int err) {
  if (!err_.Ok()) return;  // the first failure is the one reported
  err_ = sdk::Error::Make(std::string(what) + " dump " + name_ + ": " + std::strerror(err));
}

void dumpFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

void dumpFile::Write(std::string_view bytes) {
  if (fd_ < 0 || !err_.Ok()) return;
  if (const int err = sdk::WriteAll(fd_, bytes); err != 0) fail("write", err);
}

sdk::Error dumpFile::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (err_.Ok() && temp_.empty()) linkUnnamed(fd);
    // errno is read right after the failing call: a later call may change it.
    if (::close(fd) != 0) fail("close", errno);
  }
  if (err_.Ok()) replace();
  if (err_.Ok()) {
    temp_.clear();
  } else {
    discard();
    logFirstFailure(err_);
  }
  return err_;
}

// replace puts the temporary file in place of the dump. The two are
// exchanged and the old dump, now under the temporary name, is removed:
// readers see the same switch from one whole file to the other as with
// rename(2). A rename over an existing file makes ext4 write the new file's
// blocks out before it returns (its guard for programs that replace files
// without fsync), which took longer than writing a large dump; after the
// exchange the dump reaches the disk with the next writeback instead. A
// diagnostic dump needs no more. Where there is no dump yet, or the file
// system cannot exchange, it is renamed.
void dumpFile::replace() {
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name_, RENAME_EXCHANGE) != 0) {
    if (::rename(temp_.c_str(), name_) != 0) fail("rename", errno);
    return;
  }
  if (::unlink(temp_.c_str()) != 0) {
    // Only a directory put at the path since the check cannot be unlinked:
    // like rename, leave it where it was.
    const int e = errno;
    ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name_, RENAME_EXCHANGE);
    fail("replace", e);
  }
}

int RemoveStaleDumpFiles() {
  int removed = 0;
  for (const char* name : {kRawReplyDump, kEventDump}) {
    const std::string dir = directoryOf(name);
    const char* slash = std::strrchr(name, '/');
    const std::string prefix = std::string(slash != nullptr ? slash + 1 : name) + kTempMark;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    // The 64-bit forms: on a 32-bit system the plain ones fail on file
    // systems with inode numbers past 32 bits.
    while (const dirent64* e = ::readdir64(d)) {
      const std::string_view entry(e->d_name);
      if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) continue;
      if (!staleWriter(entry.substr(prefix.size()))) continue;
      struct stat64 st {};
      if (::fstatat64(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
  }
  return removed;
}

namespace {

// dumpTurns orders the writers of one dump. Writers draw tickets in the order
// they come; a finished write settles its own ticket and every earlier one,
// whose writers were then waiting and are replaced by it.
struct dumpTurns {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t drawn = 0;    // the last ticket drawn
  uint64_t settled = 0;  // tickets up to this one need no write any more
  uint64_t next = 0;     // the newest waiting writer's ticket; it writes next
  bool writing = false;
  int waiting = 0;
};

dumpTurns& turnsOf(const char* name) {
  static std::mutex mu;
  // Never destroyed: writers may still run while the process exits.
  static auto* turns = new std::map<std::string, std::unique_ptr<dumpTurns>, std::less<>>;
  std::lock_guard<std::mutex> hold(mu);
  auto it = turns->find(std::string_view(name));
  if (it == turns->end()) it = turns->emplace(name, std::make_unique<dumpTurns>()).first;
  return *it->second;
}

}  // namespace

bool writeInTurn(const char* name, const std::function<void()>& write) {
  dumpTurns& t = turnsOf(name);
  std::unique_lock<std::mutex> hold(t.mu);
  const uint64_t ticket = ++t.drawn;
  if (t.writing) {
    t.next = ticket;  // the writers waiting so far are replaced by this one
    ++t.waiting;
    t.cv.wait(hold, [&] { return t.settled >= ticket || (!t.writing && t.next == ticket); });
    --t.waiting;
    if (t.settled >= ticket) return false;
  }
  t.writing = true;
  t.next = 0;
  hold.unlock();
  struct passTurn {
    dumpTurns& t;
    uint64_t ticket;
    ~passTurn() {
      {
        std::lock_guard<std::mutex> h(t.mu);
        t.writing = false;
        if (t.settled < ticket) t.settled = ticket;
      }
      t.cv.notify_all();
    }
  } pass{t, ticket};
  write();
  return true;
}

int dumpWritersWaiting(const char* name) {
  dumpTurns& t = turnsOf(name);
  std::lock_guard<std::mutex> hold(t.mu);
  return t.waiting;
}

sdk::Error writeDump(const char* name, std::string_view bytes) {
  sdk::Error err;
  writeInTurn(name, [&] {
    dumpFile f(name);
    f.Write(bytes);
    err = f.Close();
  });
  return err;
}

dumpAlongside::dumpAlongside(std::function<void()> write, bool large) {
  if (!write) return;
  if (large) {
    try {
      // Out of memory in a dump is a dump not written, as inline; on a
      // thread of its own it must not end the process.
      thread_ = std::thread([write] {
        try {
          write();
        } catch (const std::exception&) {
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had (a limit on threads or memory): write it here.
    }
  }
  write();
}

}  // namespace plugin
