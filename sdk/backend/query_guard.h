// One query's failure stays that query's: whatever escapes a query's work
// (running out of memory included) becomes that query's error response, so
// the other queries of the call and the call itself go on. Stateless; safe
// from any thread.
#ifndef SDK_BACKEND_QUERY_GUARD_H_
#define SDK_BACKEND_QUERY_GUARD_H_

#include <functional>

#include "sdk/backend/types.h"

namespace sdk::backend {

// GuardQuery returns what run returns. If run throws, it returns an error
// response with status 500 instead: "out of memory while answering the
// query" for std::bad_alloc, "query needs more memory than can be had: ..."
// for std::length_error, else "internal error: " and the exception's text
// (made valid UTF-8), with the plug-in as its source. Frames run had built
// are dropped with it.
DataResponse GuardQuery(const std::function<DataResponse()>& run);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_QUERY_GUARD_H_
