#include "sdk/backend/convert.h"

namespace sdk::backend {

// TODO(serving): switch to sdk::data::MarshalArrow once sdk/data provides it;
// until then every frame is reported as an encoding error of its response.
sdk::Result<std::string> EncodeFrame(const sdk::data::Frame& /*frame*/) {
  return sdk::Error::Make("arrow encoder not available in this build");
}

}  // namespace sdk::backend
