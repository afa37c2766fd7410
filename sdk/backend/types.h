// The host's request and response records, as the plug-in sees them: plain
// values converted from and to the wire messages by the serving layer. They
// carry no behaviour and no locks; one thread builds or changes one object.
#ifndef SDK_BACKEND_TYPES_H_
#define SDK_BACKEND_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/memory_limits.h"
#include "sdk/data/frame.h"

namespace sdk::backend {

// The host's record for one configured data source. JSONData is the JSON
// text of the non-secret settings; Type is the plug-in id the host named.
struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID, Type, Name, URL, User, Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  int64_t LastUpdatedMs = 0;  // milliseconds since the epoch
};

// The user on whose behalf the host calls; absent for calls the host makes
// by itself (alerting).
struct User {
  std::string Login, Name, Email, Role;
};

// What every call carries about its caller and target.
struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::optional<sdk::backend::User> User;
  std::optional<sdk::backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  std::string PluginVersion;
  std::string UserAgent;
};

// Milliseconds since the epoch, as on the wire.
struct TimeRange {
  int64_t FromMs = 0;
  int64_t ToMs = 0;
};

// One query of a QueryData request. JSON is the query editor's model.
struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  int64_t IntervalMs = 0;
  sdk::backend::TimeRange TimeRange;
  std::string JSON;
};

struct QueryDataRequest {
  sdk::backend::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
  std::vector<DataQuery> Queries;
};

// HTTP-style statuses for DataResponse::Status.
inline constexpr int32_t StatusOK = 200;
inline constexpr int32_t StatusBadRequest = 400;
inline constexpr int32_t StatusUnauthorized = 401;
inline constexpr int32_t StatusForbidden = 403;
inline constexpr int32_t StatusNotFound = 404;
inline constexpr int32_t StatusTooManyRequests = 429;
inline constexpr int32_t StatusInternal = 500;
inline constexpr int32_t StatusNotImplemented = 501;
inline constexpr int32_t StatusBadGateway = 502;
inline constexpr int32_t StatusServiceUnavailable = 503;
inline constexpr int32_t StatusGatewayTimeout = 504;

// What the frames of one query, and the frames of one call's whole answer,
// may take in the host's wire form (Arrow files). The host takes a message of
// at most 2 GiB - 1, and a board has far less memory than that: both derive
// from the memory the process plans for (sdk::ProcessMemoryLimits: 128 and
// 256 MiB from 2 GiB on, 32 and 64 MiB on a board of 512 MiB). A large but
// sensible query (100 channels of 10,000 points) takes about 15.5 MiB. Set
// before main runs; not to be read by other static initialisers.
inline const uint64_t MaxQueryFrameBytes = sdk::ProcessMemoryLimits().QueryFrameBytes;
inline const uint64_t MaxAnswerFrameBytes = sdk::ProcessMemoryLimits().CallFrameBytes;

// Who caused a query's error, for the host's metrics and logs: the plug-in
// itself, or what it depends on (the remote service, the network, the size of
// what was asked for). The host reads it only together with an error; an
// error whose source is Unset reaches the host as Plugin.
enum class ErrorSource { Unset, Plugin, Downstream };

// The answer to one query: frames, and optionally an error with a status and
// its source. Status 0 means "not set"; without an error the host receives it
// as 200.
struct DataResponse {
  std::vector<sdk::data::Frame> Frames;
  std::string Error;
  int32_t Status = 0;
  sdk::backend::ErrorSource Source = sdk::backend::ErrorSource::Unset;
};

// ErrDataResponse returns a response holding only the given error.
inline DataResponse ErrDataResponse(int32_t status, std::string message,
                                    ErrorSource source = ErrorSource::Unset) {
  DataResponse r;
  r.Error = std::move(message);
  r.Status = status;
  r.Source = source;
  return r;
}

// Responses keyed by the RefID of the query they answer.
struct QueryDataResponse {
  std::map<std::string, DataResponse> Responses;
};

enum class HealthStatus { Unknown, Ok, Error };

struct CheckHealthRequest {
  sdk::backend::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
};

// JSONDetails is optional JSON text shown with the message; empty for none.
struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  std::string JSONDetails;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_TYPES_H_
