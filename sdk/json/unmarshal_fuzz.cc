// Fuzz target: any text into the records the plug-in reads (a query's JSON
// model, the two reply shapes). Whatever the reader stores must write back
// as JSON that reads into the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "sdk/json/records_test_util.h"
#include "sdk/json/writer.h"

namespace {

using sdk::json::testrecords::queryModel;

template <typename T>
void roundTrip(std::string_view text) {
  sdk::json::TextArena texts;  // for the events' texts
  T first;
  sdk::json::Unmarshal(text, &first, &texts).IgnoreError();  // faults are expected
  const std::string written = sdk::json::Marshal(first);
  T second;
  bool malformed = false;
  if (sdk::Error err = sdk::json::Unmarshal(written, &second, &texts, &malformed); !err.Ok()) {
    std::abort();  // the writer's own output must read back without a fault
  }
  if (sdk::json::Marshal(second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<queryModel>(text);
  roundTrip<std::vector<sdk::json::testrecords::ResultChannel>>(text);
  roundTrip<std::vector<sdk::json::testrecords::EventData>>(text);
  return 0;
}
