// Conversions between the wire messages (sdk/proto/backend.proto) and the
// plug-in's records (types.h), and the status rules the host expects of a
// DataResponse. Stateless; safe from any thread.
#ifndef SDK_BACKEND_CONVERT_H_
#define SDK_BACKEND_CONVERT_H_

#include <cstdint>
#include <functional>
#include <string>

#include "sdk/backend/types.h"
#include "sdk/base/error.h"
#include "sdk/data/frame.h"
#include "sdk/proto/backend.pb.h"

namespace sdk::backend {

PluginContext FromProto(const pluginv2::PluginContext& in);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& in);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& in);

// WireStatus is the status a response carries to the host: with an error, a
// status in [100, 599] as set, else 500; without an error, 0 becomes 200, a
// status in [100, 599] stays, anything else is sent as 0.
int32_t WireStatus(bool hasError, int32_t status);

// FrameEncoder turns one frame into the bytes of one element of
// DataResponse.frames, or fails.
using FrameEncoder = std::function<sdk::Result<std::string>(const sdk::data::Frame&)>;

// EncodeFrame is the host's data-frame form: one Arrow IPC file per frame.
sdk::Result<std::string> EncodeFrame(const sdk::data::Frame& frame);

// ToProto moves in's responses into *out. Each frame without a RefID gets its
// response's key, is encoded in order, and its columns are freed as soon as
// its bytes are in *out. A frame that cannot be encoded is left out and its
// response gets the encoder's error (status 500 unless the response already
// had an error); the call itself never fails.
void ToProto(QueryDataResponse&& in, pluginv2::QueryDataResponse* out,
             const FrameEncoder& encode = EncodeFrame);

void ToProto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_CONVERT_H_
