// The QueryData request the end-to-end benchmarks send: one data source and
// one query "A".
#ifndef BENCH_BENCH_REQUEST_H_
#define BENCH_BENCH_REQUEST_H_

#include <cstdint>
#include <string>

#include "sdk/backend/hostclient/host_client.h"

namespace bench {

// QueryRequest asks data source 1 at url (with the given jsonData) for one
// query "A" with the JSON model json over the hour from fromMs.
inline pluginv2::QueryDataRequest QueryRequest(const std::string& url, const std::string& jsonData,
                                               const std::string& json, int64_t fromMs) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("kestrova-velmobinary-datasource");
  auto* s = pc->mutable_datasourceinstancesettings();
  s->set_id(1);
  s->set_uid("bench");
  s->set_name("Bench");
  s->set_url(url);
  s->set_lastupdatedms(1);
  s->set_jsondata(jsonData);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange()->set_fromepochms(fromMs);
  q->mutable_timerange()->set_toepochms(fromMs + 3600000);
  q->set_json(json);
  return req;
}

}  // namespace bench

#endif  // BENCH_BENCH_REQUEST_H_
