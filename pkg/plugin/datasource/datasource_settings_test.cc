// The data source's connection settings (basic authentication, a CA
// certificate, skipping TLS verification) as the host sends them, and the
// health check that judges them, against servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/plugin/datasource/datasource.h"
#include "pkg/plugin/datasource/scratch_dir_test_util.h"
#include "sdk/testing/http_server.h"
#include "sdk/tls/autotls.h"

namespace plugin {
namespace {

using sdk::backend::DataSourceInstanceSettings;
using sdk::testing::HttpServer;
using sdk::testing::Reply;

constexpr const char* kChannels =
    R"([{"Target":"Flow","Unit":"m3/h","Datapoints":[{"T":1000,"V":2.5}]}])";
constexpr const char* kPassword = "s3cret-Pa55";

std::unique_ptr<Datasource> newDatasource(const DataSourceInstanceSettings& s) {
  auto made = NewDatasource(s);
  EXPECT_TRUE(made.Ok());
  return std::unique_ptr<Datasource>(dynamic_cast<Datasource*>(made.value().release()));
}

sdk::backend::CheckHealthResult health(const DataSourceInstanceSettings& s) {
  auto r = newDatasource(s)->CheckHealth(sdk::backend::CallContext(),
                                         sdk::backend::CheckHealthRequest{});
  EXPECT_TRUE(r.Ok());
  return r.Ok() ? r.value() : sdk::backend::CheckHealthResult{};
}

sdk::backend::DataResponse query(const DataSourceInstanceSettings& s) {
  sdk::backend::QueryDataRequest req;
  req.PluginContext.DataSourceInstanceSettings = s;
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.TimeRange = {1'700'000'000'000, 1'700'000'360'000};
  q.JSON = R"({"QueryStyle":"Values"})";
  req.Queries.push_back(q);
  auto answer = newDatasource(s)->QueryData(sdk::backend::CallContext(), req);
  EXPECT_TRUE(answer.Ok());
  return std::move(answer.value().Responses["A"]);
}

sdk::tls::Certificate newCertificate() {
  sdk::Result<sdk::tls::Certificate> c = sdk::tls::GenerateCertificate();
  EXPECT_TRUE(c.Ok()) << c.error().Message();
  return c.Ok() ? std::move(c).value() : sdk::tls::Certificate();
}

class SettingsTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    auto plain = HttpServer::Start([](const sdk::testing::Request&) {
      return Reply::Make(200, kChannels);
    });
    ASSERT_TRUE(plain.Ok()) << plain.error().Message();
    plain_ = std::move(plain).value();
    cert_ = newCertificate();
    auto tls = HttpServer::StartTls(cert_.CertPem, cert_.KeyPem, [](const sdk::testing::Request&) {
      return Reply::Make(200, kChannels);
    });
    ASSERT_TRUE(tls.Ok()) << tls.error().Message();
    tls_ = std::move(tls).value();
  }

  DataSourceInstanceSettings settings(std::string url) const {
    DataSourceInstanceSettings s;
    s.ID = 7;
    s.URL = std::move(url);
    return s;
  }

  std::unique_ptr<HttpServer> plain_;
  std::unique_ptr<HttpServer> tls_;
  sdk::tls::Certificate cert_;
};

TEST_F(SettingsTest, HealthJudgesTheURLAndTheSettingsWithoutAnyExchange) {
  struct Case {
    const char* name;
    std::string url;
    std::string jsonData;
    std::string caCert;  // tlsCACert, when set
    const char* wantMessagePart;  // nullptr: ok
  };
  const Case cases[] = {
      {"http URL", plain_->URL(), "", "", nullptr},
      {"https URL with a path", "https://assets.example:8443/base", "", "", nullptr},
      {"asset server down", "http://127.0.0.1:1", "{}", "", nullptr},
      {"empty URL", "", "", "", "The data source URL is empty"},
      {"no scheme", "asset-server:8080", "", "",
       "invalid URL \"asset-server:8080\": Unsupported URL scheme (it must start with http://"},
      {"host only", "asset-server", "", "", "it must start with http:// or https://"},
      {"other scheme", "ftp://asset-server/", "", "", "unsupported scheme \"ftp\""},
      {"no host", "http://", "", "", "The data source URL cannot be used: invalid URL"},
      {"does not parse", "http://asset server/", "", "",
       "The data source URL cannot be used: invalid URL"},
      {"password hidden", "http://user:" + std::string(kPassword) + "@[::1/", "", "",
       "user:xxxxx@"},
      {"JSON settings of the wrong kind", plain_->URL(), R"({"tlsSkipVerify":"yes"})", "",
       "data source settings: json unmarshal: "},
      {"CA certificate switched on but missing", plain_->URL(), R"({"tlsAuthWithCACert":true})",
       "", "no CA certificate is saved"},
      {"CA certificate that holds none", plain_->URL(), R"({"tlsAuthWithCACert":true})",
       "not a certificate", "CA certificate: no certificate found in the PEM text"},
      {"CA certificate", plain_->URL(), R"({"tlsAuthWithCACert":true})", cert_.CertPem, nullptr},
      {"CA certificate saved but switched off", plain_->URL(), R"({"tlsAuthWithCACert":false})",
       "not a certificate", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSourceInstanceSettings s = settings(c.url);
    s.JSONData = c.jsonData;
    if (!c.caCert.empty()) s.DecryptedSecureJSONData["tlsCACert"] = c.caCert;
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = "grafana";
    s.DecryptedSecureJSONData["basicAuthPassword"] = kPassword;
    const sdk::backend::CheckHealthResult r = health(s);
    if (c.wantMessagePart == nullptr) {
      EXPECT_EQ(sdk::backend::HealthStatus::Ok, r.Status) << r.Message;
      EXPECT_EQ("Data source is working", r.Message);
    } else {
      EXPECT_EQ(sdk::backend::HealthStatus::Error, r.Status);
      EXPECT_NE(std::string::npos, r.Message.find(c.wantMessagePart)) << r.Message;
    }
    EXPECT_EQ(std::string::npos, r.Message.find(kPassword)) << r.Message;
    EXPECT_EQ("", r.JSONDetails);
  }
  EXPECT_EQ(0, plain_->ConnectionCount());
  EXPECT_EQ(0, tls_->ConnectionCount());
}

TEST_F(SettingsTest, BasicAuthFromTheSettingsWinsOverTheURLs) {
  DataSourceInstanceSettings s = settings(plain_->URL());
  s.URL.insert(std::string("http://").size(), "url-user:url-pass@");
  sdk::backend::DataResponse r = query(s);
  EXPECT_EQ("", r.Error);
  EXPECT_EQ("Basic dXJsLXVzZXI6dXJsLXBhc3M=",  // url-user:url-pass
            plain_->Requests().back().Header("Authorization").value_or("none"));

  s.BasicAuthEnabled = true;
  s.BasicAuthUser = "grafana";
  s.DecryptedSecureJSONData["basicAuthPassword"] = kPassword;
  r = query(s);
  EXPECT_EQ("", r.Error);
  EXPECT_EQ(1u, r.Frames.size());
  const sdk::testing::Request seen = plain_->Requests().back();
  EXPECT_EQ("Basic Z3JhZmFuYTpzM2NyZXQtUGE1NQ==",  // grafana:s3cret-Pa55
            seen.Header("Authorization").value_or("none"));
  EXPECT_EQ(1u, seen.HeaderCount("Authorization"));
}

TEST_F(SettingsTest, TlsVerificationFollowsTheSettings) {
  struct Case {
    const char* name;
    std::string jsonData;
    std::string caCert;
    bool verified;
  };
  const sdk::tls::Certificate stranger = newCertificate();
  const Case cases[] = {
      {"system roots", "", "", false},
      {"the server's CA", R"({"tlsAuthWithCACert":true})", cert_.CertPem, true},
      {"another CA", R"({"tlsAuthWithCACert":true})", stranger.CertPem, false},
      {"CA saved but switched off", R"({"tlsAuthWithCACert":false})", cert_.CertPem, false},
      {"verification skipped", R"({"tlsSkipVerify":true})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSourceInstanceSettings s = settings(tls_->URL());
    s.JSONData = c.jsonData;
    if (!c.caCert.empty()) s.DecryptedSecureJSONData["tlsCACert"] = c.caCert;
    s.BasicAuthEnabled = true;
    s.DecryptedSecureJSONData["basicAuthPassword"] = kPassword;
    const sdk::backend::DataResponse r = query(s);
    if (c.verified) {
      EXPECT_EQ("", r.Error);
      EXPECT_EQ(1u, r.Frames.size());
    } else {
      EXPECT_EQ(502, r.Status);
      EXPECT_EQ(0u, r.Error.find("TLS failure")) << r.Error;
      EXPECT_TRUE(r.Frames.empty());
    }
    EXPECT_EQ(std::string::npos, r.Error.find(kPassword)) << r.Error;
    EXPECT_EQ(std::string::npos, r.Error.find("BEGIN")) << r.Error;
  }
}

TEST_F(SettingsTest, UnusableSettingsFailEveryQueryWithoutAnExchange) {
  DataSourceInstanceSettings s = settings(plain_->URL());
  s.JSONData = R"({"tlsAuthWithCACert":true})";
  s.DecryptedSecureJSONData["tlsCACert"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const sdk::backend::DataResponse r = query(s);
  EXPECT_EQ(400, r.Status);
  EXPECT_EQ("data source settings: CA certificate: no certificate found in the PEM text", r.Error);
  EXPECT_EQ(sdk::backend::ErrorSource::Plugin, r.Source);
  EXPECT_TRUE(r.Frames.empty());
  EXPECT_EQ(0, plain_->ConnectionCount());
}

}  // namespace
}  // namespace plugin
