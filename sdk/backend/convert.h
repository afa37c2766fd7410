// Conversions between the wire messages (sdk/proto/backend.proto) and the
// plug-in's records (types.h), and the status rules the host expects of a
// DataResponse. Stateless; safe from any thread.
#ifndef SDK_BACKEND_CONVERT_H_
#define SDK_BACKEND_CONVERT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// WireErrorSource is the errorSource text an error carries to the host:
// "downstream", or "plugin" (also for Unset, as the host's own SDK does).
std::string_view WireErrorSource(ErrorSource source);

// FrameEncoder turns one frame into the bytes of one element of
// DataResponse.frames, or fails.
using FrameEncoder = std::function<sdk::Result<std::string>(const sdk::data::Frame&)>;

// EncodeFrame is the host's data-frame form: one Arrow IPC file per frame.
sdk::Result<std::string> EncodeFrame(const sdk::data::Frame& frame);

// ToProto moves in's responses into *out. Each frame without a RefID gets its
// response's key, has its texts made valid UTF-8 (MakeFrameTextsValid), is
// encoded in order, and its columns are freed as soon as its bytes are in
// *out. A frame that cannot be encoded (running out of memory included) is
// left out and its response gets the encoder's error (status 500 unless the
// response already had an error). A response whose frames would take the
// answer past maxAnswerBytes keeps none of them and gets status 502 with an
// error naming the bound and how to narrow the query; the other responses
// are kept. Error texts are made valid UTF-8. The call itself never fails.
void ToProto(QueryDataResponse&& in, pluginv2::QueryDataResponse* out,
             const FrameEncoder& encode = EncodeFrame,
             uint64_t maxAnswerBytes = MaxAnswerFrameBytes);

// MakeFrameTextsValid replaces each byte that is not part of valid UTF-8 by
// U+FFFD in every text of frame that reaches the host: names, RefID, labels,
// field configuration and the values of text fields.
void MakeFrameTextsValid(sdk::data::Frame* frame);

// FormatBytes writes a size for people: "<n> bytes" below a mebibyte, else
// mebibytes, with one decimal unless whole ("256 MiB", "2417.6 MiB").
std::string FormatBytes(uint64_t n);

// The message and details are made valid UTF-8.
void ToProto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_CONVERT_H_
