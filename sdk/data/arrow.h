// Frames in the host's wire form: one Apache Arrow IPC file per frame.
//
// The file holds the schema (frame name and RefID as schema metadata "name"
// and "refId", the frame's metadata as "meta" when set; per field "config", "labels" and "tstype" metadata), one
// record batch with every row when the frame has rows and none when it has
// none, an end-of-stream marker and the footer that repeats the schema and
// lists the batch. Metadata version V5, little-endian, no compression, no
// nulls, every buffer 8-byte aligned. Stateless; safe from any thread.
#ifndef SDK_DATA_ARROW_H_
#define SDK_DATA_ARROW_H_

#include <cstdint>
#include <string>

#include "sdk/base/error.h"
#include "sdk/data/frame.h"

namespace sdk::data {

// AppendArrowFile appends the Arrow IPC file of frame to *out, sized in one
// allocation. Fails, leaving *out unchanged, when the fields differ in length,
// when a string field's offsets do not describe its bytes, when a string
// field holds 2 GiB or more of text, or when the file would not fit in memory.
sdk::Error AppendArrowFile(std::string* out, const Frame& frame);

// MarshalArrow returns the Arrow IPC file of frame; it fails as
// AppendArrowFile does.
sdk::Result<std::string> MarshalArrow(const Frame& frame);

// ArrowFileSizeBound returns, without encoding anything, a number of bytes
// that the Arrow file of frame never exceeds: for checking what a frame will
// cost while frames are still being built. Cheap: it reads the sizes of the
// columns and the metadata texts, not the values.
uint64_t ArrowFileSizeBound(const Frame& frame);

}  // namespace sdk::data

#endif  // SDK_DATA_ARROW_H_
