// Fuzz target: any bytes as an Arrow file, as the host tool reads a frame,
// and what it reads printed as the tool prints it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/hostctl/arrow_reader.h"
#include "tools/hostctl/frame_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdk::Result<hostctl::DecodedFrame> frame =
      hostctl::ReadArrowFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (frame.Ok()) hostctl::FormatFrame(*frame, 3, 3);
  return 0;
}
