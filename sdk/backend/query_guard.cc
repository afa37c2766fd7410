#include "sdk/backend/query_guard.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "sdk/json/utf8.h"

namespace sdk::backend {

DataResponse GuardQuery(const std::function<DataResponse()>& run) {
  // The serving layer reports errors as values; this is the one place where
  // an exception from a library (an allocation, a container's size check) is
  // turned into one, so that it cannot take the whole call with it.
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return ErrDataResponse(StatusInternal, "out of memory while answering the query",
                           ErrorSource::Plugin);
  } catch (const std::length_error& e) {
    return ErrDataResponse(StatusInternal,
                           "query needs more memory than can be had: " + sdk::json::ToValidUTF8(e.what()),
                           ErrorSource::Plugin);
  } catch (const std::exception& e) {
    return ErrDataResponse(StatusInternal, "internal error: " + sdk::json::ToValidUTF8(e.what()),
                           ErrorSource::Plugin);
  } catch (...) {
    return ErrDataResponse(StatusInternal, "internal error", ErrorSource::Plugin);
  }
}

}  // namespace sdk::backend
