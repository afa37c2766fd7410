/*
 * Encodes a frame through MarshalArrow and returns its result or error unchanged.
 */
#include "sdk/backend/convert.h"
#include "sdk/data/arrow.h"

namespace sdk::backend {

sdk::Result<std::string> EncodeFrame(const sdk::data::Frame& frame) {
  return sdk::data::MarshalArrow(frame);
}

}  // namespace sdk::backend
