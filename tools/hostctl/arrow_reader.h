// Reading the frames a plug-in returns: one Apache Arrow IPC file per frame,
// as the host reads them (schema and metadata from the footer, the record
// batches it lists). Enough of Arrow for data-source frames: Timestamp,
// FloatingPoint (single, double), signed and unsigned Int, Bool and Utf8,
// with or without nulls. Every offset, length and buffer is checked against
// the file before it is used, so any byte string can be given.
//
// Stateless; safe from any thread.
#ifndef TOOLS_HOSTCTL_ARROW_READER_H_
#define TOOLS_HOSTCTL_ARROW_READER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/base/error.h"

namespace hostctl {

// Column values by kind. Timestamps are kept in nanoseconds (other units
// are scaled); integers of every width and signedness widen to int64 except
// uint64, kept as is.
using ColumnValues = std::variant<std::vector<int64_t>,   // Timestamp (ns) and Int
                                  std::vector<uint64_t>,  // UInt64
                                  std::vector<float>, std::vector<double>,
                                  std::vector<std::string>,  // Utf8
                                  std::vector<bool>>;

struct Column {
  std::string Name;
  // "time", "float32", "float64", "int8".."int64", "uint8".."uint64",
  // "bool", "string"; a Timestamp that is not in nanoseconds or carries a
  // zone says so: "time[ms]", "time[ns,UTC]".
  std::string Type;
  bool Nullable = false;
  std::map<std::string, std::string> Metadata;  // "config", "labels", "tstype"
  ColumnValues Values;
  std::vector<bool> Valid;  // empty when every row is valid

  bool IsTime() const { return Type.compare(0, 4, "time") == 0; }
};

struct DecodedFrame {
  std::string Name;   // schema metadata "name"
  std::string RefID;  // schema metadata "refId"
  std::map<std::string, std::string> Metadata;
  std::vector<Column> Columns;
  int64_t Rows = 0;
  size_t RecordBatches = 0;
};

// ReadArrowFile decodes one Arrow IPC file. Fails, naming the fault, when the
// bytes are not an Arrow file (stream format included), a table or buffer
// lies outside the file, record batch blocks overlap (so that what is decoded
// stays within a small multiple of the file's size), a column's length
// differs from the batch's, or a type is not one of the above.
sdk::Result<DecodedFrame> ReadArrowFile(std::string_view file);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_ARROW_READER_H_
