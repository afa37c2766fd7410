// Writing to a file descriptor. Safe from any thread (as write(2) is).
#ifndef SDK_BASE_FD_IO_H_
#define SDK_BASE_FD_IO_H_

#include <string_view>

namespace sdk {

// WriteAll writes every byte of bytes to fd, going on after short writes and
// interrupted ones. Returns 0 once all is written, else the errno of the
// write that failed (what was written before it stays written).
int WriteAll(int fd, std::string_view bytes);

}  // namespace sdk

#endif  // SDK_BASE_FD_IO_H_
