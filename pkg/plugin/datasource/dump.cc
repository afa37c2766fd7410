#include "pkg/plugin/datasource/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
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

sdk::Error failure(const char* what, const char* name) {
  return sdk::Error::Make(std::string(what) + " " + name + ": " + std::strerror(errno));
}

}  // namespace

sdk::Error writeDump(const char* name, std::string_view bytes) {
  std::lock_guard<std::mutex> hold(lockFor(name));
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure("open", name);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      sdk::Error err = failure("write", name);
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failure("close", name);
  return sdk::Error();
}

}  // namespace plugin
