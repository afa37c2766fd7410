#include "pkg/plugin/datasource/datasource.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plugin
