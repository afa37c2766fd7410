#include "sdk/backend/query_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace sdk::backend {
namespace {

TEST(GuardQuery, AnEscapingExceptionBecomesTheQuerysErrorResponse) {
  struct Case {
    const char* name;
    std::function<DataResponse()> run;
    std::string wantError;
  };
  const Case cases[] = {
      {"out of memory", []() -> DataResponse { throw std::bad_alloc(); },
       "out of memory while answering the query"},
      {"a container asked for more than it can hold",
       []() -> DataResponse {
         std::vector<double> v;
         v.reserve(v.max_size() + 1);  // throws std::length_error
         return {};
       },
       "query needs more memory than can be had: "},
      {"any other exception, its text made valid UTF-8",
       []() -> DataResponse { throw std::runtime_error("bad \xFF byte"); },
       "internal error: bad \xEF\xBF\xBD byte"},
      {"not even an exception", []() -> DataResponse { throw 42; }, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = GuardQuery(c.run);
    EXPECT_EQ(StatusInternal, r.Status);
    EXPECT_EQ(0, r.Error.rfind(c.wantError, 0)) << r.Error;
    EXPECT_TRUE(r.Frames.empty());
  }
}

TEST(GuardQuery, ANormalResponsePassesUnchanged) {
  const DataResponse r = GuardQuery([] {
    DataResponse d;
    d.Frames.push_back(sdk::data::NewFrame("results", {}));
    d.Error = "asset server replied 404 Not Found";
    d.Status = StatusBadGateway;
    return d;
  });
  EXPECT_EQ(1u, r.Frames.size());
  EXPECT_EQ("asset server replied 404 Not Found", r.Error);
  EXPECT_EQ(StatusBadGateway, r.Status);
}

}  // namespace
}  // namespace sdk::backend
