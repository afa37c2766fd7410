#include "sdk/backend/convert.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>

namespace sdk::backend {
namespace {

TEST(WireStatus, FollowsTheHostsRules) {
  struct Case {
    const char* name;
    bool hasError;
    int32_t status;
    int32_t want;
  };
  const Case cases[] = {
      {"success without status", false, 0, 200},
      {"success with status kept", false, 206, 206},
      {"lowest valid", false, 100, 100},
      {"highest valid", false, 599, 599},
      {"success with invalid status", false, 600, 0},
      {"success with negative status", false, -1, 0},
      {"success just below range", false, 99, 0},
      {"error without status", true, 0, 500},
      {"error with status kept", true, 502, 502},
      {"error with 200 kept", true, 200, 200},
      {"error with invalid status", true, 1000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, WireStatus(c.hasError, c.status));
  }
}

sdk::data::Frame frame(std::string name, std::string refID = "") {
  sdk::data::Frame f;
  f.Name = std::move(name);
  f.RefID = std::move(refID);
  f.Fields.push_back({"v", std::vector<float>{1, 2, 3}, std::nullopt, std::nullopt});
  return f;
}

// fakeEncoder writes "<name>/<refID>/<rows>" and fails for frames named "bad".
sdk::Result<std::string> fakeEncoder(const sdk::data::Frame& f) {
  if (f.Name == "bad") return sdk::Error::Make("unsupported column");
  return f.Name + "/" + f.RefID + "/" + std::to_string(f.Rows());
}

TEST(ToProto, FillsRefIDsKeepsOrderAndMapsStatuses) {
  QueryDataResponse in;
  in.Responses["A"].Frames.push_back(frame("first"));
  in.Responses["A"].Frames.push_back(frame("second", "own"));
  in.Responses["B"] = ErrDataResponse(StatusBadGateway, "asset server down", ErrorSource::Downstream);
  in.Responses["C"];  // no frames, no error
  in.Responses["D"] = ErrDataResponse(StatusBadRequest, "bad model");  // source not set
  in.Responses["E"].Source = ErrorSource::Downstream;                   // a source without an error

  pluginv2::QueryDataResponse out;
  ToProto(std::move(in), &out, fakeEncoder);

  ASSERT_EQ(5u, out.responses().size());
  const pluginv2::DataResponse& a = out.responses().at("A");
  ASSERT_EQ(2, a.frames_size());
  EXPECT_EQ("first/A/3", a.frames(0));
  EXPECT_EQ("second/own/3", a.frames(1));
  EXPECT_EQ("", a.error());
  EXPECT_EQ(200, a.status());
  EXPECT_EQ("asset server down", out.responses().at("B").error());
  EXPECT_EQ(502, out.responses().at("B").status());
  EXPECT_EQ(0, out.responses().at("C").frames_size());
  EXPECT_EQ(200, out.responses().at("C").status());
  // The source travels only with an error, and an error without one is the
  // plug-in's.
  EXPECT_EQ("", a.errorsource());
  EXPECT_EQ("downstream", out.responses().at("B").errorsource());
  EXPECT_EQ("", out.responses().at("C").errorsource());
  EXPECT_EQ("plugin", out.responses().at("D").errorsource());
  EXPECT_EQ("", out.responses().at("E").errorsource());
}

TEST(ToProto, EncodingFailureBecomesTheResponsesError) {
  QueryDataResponse in;
  in.Responses["A"].Frames.push_back(frame("good"));
  in.Responses["A"].Frames.push_back(frame("bad"));
  in.Responses["A"].Frames.push_back(frame("after"));
  in.Responses["B"] = ErrDataResponse(StatusGatewayTimeout, "timed out", ErrorSource::Downstream);
  in.Responses["B"].Frames.push_back(frame("bad"));
  in.Responses["C"].Frames.push_back(frame("fine"));

  pluginv2::QueryDataResponse out;
  ToProto(std::move(in), &out, fakeEncoder);

  const pluginv2::DataResponse& a = out.responses().at("A");
  ASSERT_EQ(2, a.frames_size());
  EXPECT_EQ("good/A/3", a.frames(0));
  EXPECT_EQ("after/A/3", a.frames(1));
  EXPECT_EQ("frame encoding: unsupported column", a.error());
  EXPECT_EQ(500, a.status());
  EXPECT_EQ("plugin", a.errorsource());
  // An error already present keeps its status and source and gains the
  // encoding fault.
  EXPECT_EQ("timed out; frame encoding: unsupported column", out.responses().at("B").error());
  EXPECT_EQ(504, out.responses().at("B").status());
  EXPECT_EQ("downstream", out.responses().at("B").errorsource());
  EXPECT_EQ(200, out.responses().at("C").status());
}

TEST(ToProto, DefaultEncoderWritesOneArrowFilePerFrameWithTheRefID) {
  QueryDataResponse in;
  in.Responses["Q1"].Frames.push_back(frame("series"));
  in.Responses["Q1"].Frames.push_back(frame("events", "own"));
  pluginv2::QueryDataResponse out;
  ToProto(std::move(in), &out);
  const pluginv2::DataResponse& r = out.responses().at("Q1");
  ASSERT_EQ(2, r.frames_size()) << r.error();
  EXPECT_EQ(200, r.status());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string& f = r.frames(i);
    ASSERT_GT(f.size(), 16u);
    EXPECT_EQ(std::string("ARROW1\0\0", 8), f.substr(0, 8));
    EXPECT_EQ("ARROW1", f.substr(f.size() - 6));
  }
  EXPECT_NE(std::string::npos, r.frames(0).find("Q1"));
  EXPECT_NE(std::string::npos, r.frames(1).find("own"));
  EXPECT_EQ(std::string::npos, r.frames(1).find("Q1"));
}

TEST(FromProto, CopiesSettingsQueriesAndTheMissingSettingsCase) {
  pluginv2::QueryDataRequest wire;
  wire.mutable_plugincontext()->set_orgid(3);
  wire.mutable_plugincontext()->set_pluginid("kestrova-velmobinary-datasource");
  auto* s = wire.mutable_plugincontext()->mutable_datasourceinstancesettings();
  s->set_id(42);
  s->set_uid("abc");
  s->set_url("http://127.0.0.1:9/x");
  s->set_lastupdatedms(1700000000123);
  s->set_jsondata("{\"a\":1}");
  (*s->mutable_decryptedsecurejsondata())["token"] = "t";
  (*wire.mutable_headers())["http_X"] = "y";
  for (const char* ref : {"B", "A"}) {
    auto* q = wire.add_queries();
    q->set_refid(ref);
    q->set_maxdatapoints(1000);
    q->set_intervalms(15000);
    q->mutable_timerange()->set_fromepochms(-1500);
    q->mutable_timerange()->set_toepochms(4102444800000);
    q->set_json("{\"QueryStyle\":\"Events\"}");
  }

  QueryDataRequest req = FromProto(wire);
  EXPECT_EQ(3, req.PluginContext.OrgID);
  ASSERT_TRUE(req.PluginContext.DataSourceInstanceSettings.has_value());
  const DataSourceInstanceSettings& got = *req.PluginContext.DataSourceInstanceSettings;
  EXPECT_EQ(42, got.ID);
  EXPECT_EQ("abc", got.UID);
  EXPECT_EQ("kestrova-velmobinary-datasource", got.Type);
  EXPECT_EQ("http://127.0.0.1:9/x", got.URL);
  EXPECT_EQ(1700000000123, got.LastUpdatedMs);
  EXPECT_EQ("{\"a\":1}", got.JSONData);
  EXPECT_EQ("t", got.DecryptedSecureJSONData.at("token"));
  EXPECT_EQ("y", req.Headers.at("http_X"));
  ASSERT_EQ(2u, req.Queries.size());
  EXPECT_EQ("B", req.Queries[0].RefID);
  EXPECT_EQ("A", req.Queries[1].RefID);
  EXPECT_EQ(-1500, req.Queries[1].TimeRange.FromMs);
  EXPECT_EQ(4102444800000, req.Queries[1].TimeRange.ToMs);
  EXPECT_EQ(15000, req.Queries[1].IntervalMs);
  EXPECT_EQ("{\"QueryStyle\":\"Events\"}", req.Queries[1].JSON);

  EXPECT_FALSE(FromProto(pluginv2::PluginContext()).DataSourceInstanceSettings.has_value());
}

TEST(ToProto, HealthStatuses) {
  pluginv2::CheckHealthResponse out;
  ToProto(CheckHealthResult{HealthStatus::Error, "broken", "{\"k\":1}"}, &out);
  EXPECT_EQ(pluginv2::CheckHealthResponse::ERROR, out.status());
  EXPECT_EQ("broken", out.message());
  EXPECT_EQ("{\"k\":1}", out.jsondetails());
  ToProto(CheckHealthResult{HealthStatus::Ok, "ok", ""}, &out);
  EXPECT_EQ(pluginv2::CheckHealthResponse::OK, out.status());
}


// Every text that reaches the host in a protocol string or an Arrow name is
// valid UTF-8: the host's client refuses a message with one bad byte.
TEST(ToProto, TextsAreMadeValidUTF8) {
  const std::string bad = "Ung\xFCltig";
  const std::string fixed = "Ung\xEF\xBF\xBDltig";
  QueryDataResponse in;
  in.Responses["A"] = ErrDataResponse(StatusBadGateway, "asset server replied 400 " + bad);
  sdk::data::Frame f = frame("frame " + bad);
  f.Fields[0].Name = "field " + bad;
  f.Fields[0].Config = sdk::data::FieldConfig{
      "unit " + bad, std::nullopt, "shown " + bad, {{"1 " + bad, "state " + bad, "red " + bad, 0}}};
  f.Meta = sdk::data::FrameMeta{"type " + bad, {0, 1}};
  f.Fields[0].Labels = std::map<std::string, std::string>{{"k " + bad, "v " + bad}};
  sdk::data::StringValues texts;
  texts.Append("ok");
  texts.Append("text " + bad);
  texts.Append("ok");
  f.Fields[0].Values = texts;
  sdk::data::Frame seen;
  in.Responses["A"].Frames.push_back(std::move(f));
  pluginv2::QueryDataResponse out;
  ToProto(std::move(in), &out, [&](const sdk::data::Frame& fr) -> sdk::Result<std::string> {
    seen = fr;
    return std::string("x");
  });
  EXPECT_EQ("asset server replied 400 " + fixed, out.responses().at("A").error());
  EXPECT_EQ("frame " + fixed, seen.Name);
  EXPECT_EQ("field " + fixed, seen.Fields[0].Name);
  EXPECT_EQ("unit " + fixed, seen.Fields[0].Config->Unit);
  EXPECT_EQ("shown " + fixed, seen.Fields[0].Config->DisplayNameFromDS);
  ASSERT_EQ(1u, seen.Fields[0].Config->Mappings.size());
  EXPECT_EQ("1 " + fixed, seen.Fields[0].Config->Mappings[0].Value);
  EXPECT_EQ("state " + fixed, seen.Fields[0].Config->Mappings[0].Text);
  EXPECT_EQ("red " + fixed, seen.Fields[0].Config->Mappings[0].Color);
  EXPECT_EQ("type " + fixed, seen.Meta->Type);
  EXPECT_EQ("v " + fixed, seen.Fields[0].Labels->at("k " + fixed));
  const auto& values = std::get<sdk::data::StringValues>(seen.Fields[0].Values);
  ASSERT_EQ(3u, values.size());
  EXPECT_EQ("ok", values.at(0));
  EXPECT_EQ("text " + fixed, values.at(1));
  EXPECT_EQ("ok", values.at(2));

  pluginv2::CheckHealthResponse health;
  ToProto(CheckHealthResult{HealthStatus::Error, bad, "{\"k\":\"" + bad + "\"}"}, &health);
  EXPECT_EQ(fixed, health.message());
  EXPECT_EQ("{\"k\":\"" + fixed + "\"}", health.jsondetails());
}

// The answer as a whole is bounded: a response whose frames would take it
// past the bound loses them and says why; the others keep theirs. Running
// out of memory while encoding fails that frame only.
TEST(ToProto, AnswerBoundAndOutOfMemoryFailOneResponseOnly) {
  QueryDataResponse in;
  in.Responses["A"].Frames.push_back(frame("small"));
  in.Responses["B"].Frames.push_back(frame("small"));
  in.Responses["B"].Frames.push_back(frame("large"));
  in.Responses["C"].Frames.push_back(frame("small"));
  in.Responses["D"].Frames.push_back(frame("oom"));
  in.Responses["D"].Frames.push_back(frame("small"));
  auto encode = [](const sdk::data::Frame& f) -> sdk::Result<std::string> {
    if (f.Name == "oom") throw std::bad_alloc();
    return std::string(f.Name == "large" ? 1000 : 100, 'x');
  };
  pluginv2::QueryDataResponse out;
  ToProto(std::move(in), &out, encode, 1000);

  EXPECT_EQ(1, out.responses().at("A").frames_size());
  const pluginv2::DataResponse& b = out.responses().at("B");
  EXPECT_EQ(0, b.frames_size());
  EXPECT_EQ(502, b.status());
  EXPECT_EQ(0u, b.error().rfind("the answer is too large: ", 0)) << b.error();
  EXPECT_NE(std::string::npos, b.error().find("1000 bytes")) << b.error();
  EXPECT_NE(std::string::npos, b.error().find("narrow the query")) << b.error();
  EXPECT_EQ("downstream", b.errorsource());
  EXPECT_EQ(1, out.responses().at("C").frames_size());
  EXPECT_EQ("", out.responses().at("C").error());
  const pluginv2::DataResponse& d = out.responses().at("D");
  EXPECT_EQ(1, d.frames_size());
  EXPECT_EQ(500, d.status());
  EXPECT_NE(std::string::npos, d.error().find("out of memory")) << d.error();
  EXPECT_EQ("plugin", d.errorsource());
}

TEST(FormatBytes, BytesBelowAMebibyteElseMebibytes) {
  EXPECT_EQ("1023 bytes", FormatBytes(1023));
  EXPECT_EQ("128 MiB", FormatBytes(uint64_t{128} << 20));
  EXPECT_EQ("1.5 MiB", FormatBytes(uint64_t{3} << 19));
}

}  // namespace
}  // namespace sdk::backend
