// Turning decoded frames into text for a person (a table with the first and
// last rows) or into JSON for a program. Stateless; safe from any thread.
#ifndef TOOLS_HOSTCTL_FRAME_PRINT_H_
#define TOOLS_HOSTCTL_FRAME_PRINT_H_

#include <cstddef>
#include <string>

#include "tools/hostctl/arrow_reader.h"

namespace hostctl {

// DescribeConfig summarises a field's "config" metadata: its display name,
// unit and thresholds
// ("display=\"Boiler 1 temperature\" unit=°C thresholds(absolute)=[0 green Normal, 90 red High]"),
// or the JSON as it came when it cannot be read; empty without a config.
std::string DescribeConfig(const Column& column);

// FormatFrame writes the frame's name, RefID, row count and fields (name,
// type, unit, thresholds, labels), then a table of its first head and last
// tail rows; the rows in between are counted, not shown.
std::string FormatFrame(const DecodedFrame& frame, size_t head, size_t tail);

// AppendFrameJson appends the frame as one JSON object:
//   {"name":..,"refId":..,"rows":n,"fields":[{"name":..,"type":..,
//     "nullable":..,"config":<JSON or null>,"labels":<JSON or null>,
//     "values":[..]}]}
// Times are milliseconds since the epoch (fractions kept), floats that are
// not finite and null entries are null, texts are JSON strings. Metadata that
// is not valid JSON is given as a string.
void AppendFrameJson(std::string* out, const DecodedFrame& frame);

// FormatValue writes row i of a column for the table: times as RFC 3339 in
// UTC, numbers in their shortest form, texts as they are, nulls as "null".
std::string FormatValue(const Column& column, size_t i);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_FRAME_PRINT_H_
