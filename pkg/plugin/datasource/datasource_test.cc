#include "pkg/plugin/datasource/datasource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pkg/plugin/datasource/reply.h"

namespace plugin {
namespace {

std::unique_ptr<sdk::backend::Instance> newInstance(std::string url) {
  sdk::backend::DataSourceInstanceSettings s;
  s.ID = 1;
  s.URL = std::move(url);
  auto made = NewDatasource(s);
  EXPECT_TRUE(made.Ok());
  return made.Ok() ? std::move(made).value() : nullptr;
}

TEST(NewDatasource, OffersEveryHandlerTheServingLayerLooksFor) {
  auto inst = newInstance("http://127.0.0.1:1");
  ASSERT_NE(nullptr, inst);
  EXPECT_NE(nullptr, dynamic_cast<sdk::backend::QueryDataHandler*>(inst.get()));
  EXPECT_NE(nullptr, dynamic_cast<sdk::backend::CheckHealthHandler*>(inst.get()));
  EXPECT_NE(nullptr, dynamic_cast<sdk::backend::InstanceDisposer*>(inst.get()));
}

TEST(QueryData, OneEntryPerRefIDAndNeverFailsAsAWhole) {
  auto inst = newInstance("http://127.0.0.1:1");
  auto* h = dynamic_cast<sdk::backend::QueryDataHandler*>(inst.get());
  ASSERT_NE(nullptr, h);

  sdk::backend::QueryDataRequest empty;
  auto none = h->QueryData(sdk::backend::CallContext(), empty);
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->Responses.empty());

  sdk::backend::QueryDataRequest req;
  for (const char* ref : {"A", "B", "A"}) {
    sdk::backend::DataQuery q;
    q.RefID = ref;
    q.JSON = "{}";
    req.Queries.push_back(q);
  }
  auto r = h->QueryData(sdk::backend::CallContext(), req);
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(2u, r->Responses.size());
  EXPECT_EQ(1u, r->Responses.count("A"));
  EXPECT_EQ(1u, r->Responses.count("B"));
}

// The frames of one call, query by query: each may take the query's bound
// or what is left of the call's, the less; a RefID asked again gives back
// what its earlier frames took; an account past the call's bound leaves
// nothing rather than wrapping round to a full budget.
TEST(CallBudget, QueriesShareTheCallsBound) {
  struct step {
    const char* refID;
    uint64_t wantBudget;
    uint64_t filed;  // what the query's frames took
  };
  struct Case {
    const char* name;
    std::vector<step> steps;
  };
  // 100 bytes per query, 250 per call.
  const Case cases[] = {
      {"the call's bound runs out",
       {{"A", 100, 100}, {"B", 100, 100}, {"C", 50, 50}, {"D", 0, 0}, {"E", 0, 0}}},
      {"small queries leave the rest", {{"A", 100, 10}, {"B", 100, 30}, {"C", 100, 100}, {"D", 100, 0}}},
      {"a repeated RefID gives its bytes back",
       {{"A", 100, 100}, {"B", 100, 100}, {"A", 100, 40}, {"C", 100, 100}, {"D", 10, 10},
        {"B", 100, 0}, {"E", 100, 0}}},
      {"a RefID repeated at once", {{"A", 100, 100}, {"A", 100, 100}, {"A", 100, 100}, {"B", 100, 0}}},
      {"the empty RefID is one like any other", {{"", 100, 90}, {"", 100, 90}, {"X", 100, 0}}},
      {"an overshoot leaves nothing",
       {{"A", 100, 100}, {"B", 100, 200}, {"C", 0, 0}, {"A", 50, 0}, {"B", 100, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callBudget budget(100, 250);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      EXPECT_EQ(s.wantBudget, budget.Next(s.refID)) << "query " << i << " (" << s.refID << ")";
      budget.Filed(s.refID, s.filed);
    }
  }
}

}  // namespace
}  // namespace plugin
