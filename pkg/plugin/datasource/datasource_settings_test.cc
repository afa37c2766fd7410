// The data source's connection settings (basic authentication, custom
// headers, TLS client certificates, a CA certificate, the server name,
// skipping TLS verification, the timeout, forwarding the user's identity) as
// the host sends them, and the health check that judges them, against
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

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

sdk::backend::DataResponse query(const DataSourceInstanceSettings& s,
                                 std::map<std::string, std::string> callHeaders = {}) {
  sdk::backend::QueryDataRequest req;
  req.Headers = std::move(callHeaders);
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

TEST_F(SettingsTest, HealthNamesEveryConnectionFault) {
  const sdk::tls::Certificate client = newCertificate();
  const sdk::tls::Certificate other = newCertificate();
  using Secrets = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string jsonData;
    Secrets secure;
    const char* wantMessagePart;  // nullptr: ok
  };
  const Case cases[] = {
      {"headers", R"({"httpHeaderName1":"X-Api-Key","httpHeaderName2":"Authorization"})",
       {{"httpHeaderValue1", "k"}, {"httpHeaderValue2", "Bearer t"}}, nullptr},
      {"a blank row is skipped", R"({"httpHeaderName1":"","httpHeaderName2":"X-A"})",
       {{"httpHeaderValue2", "k"}}, nullptr},
      {"the first missing name ends the rows", R"({"httpHeaderName1":"X-A","httpHeaderName3":"X Bad"})",
       {{"httpHeaderValue1", "k"}}, nullptr},
      {"name that is not a token", R"({"httpHeaderName1":"X-A","httpHeaderName2":"X Key"})",
       {{"httpHeaderValue1", "k"}, {"httpHeaderValue2", "v"}},
       "custom HTTP header 2: \"X Key\" is not a valid header name"},
      {"line break in the name", R"({"httpHeaderName1":"X-A\r\nX-B"})", {{"httpHeaderValue1", "k"}},
       "custom HTTP header 1: header name holds a line break"},
      {"line break in the value", R"({"httpHeaderName1":"X-A"})",
       {{"httpHeaderValue1", "k\r\nX-Evil: 1"}},
       "custom HTTP header 1: the value of header \"X-A\" holds a line break"},
      {"control character in the value", R"({"httpHeaderName1":"X-A","httpHeaderName2":"X-B"})",
       {{"httpHeaderValue1", "a\tb"}, {"httpHeaderValue2", "plant\x7f" "4"}},
       "custom HTTP header 2: the value of header \"X-B\" holds a control character"},
      {"no saved value", R"({"httpHeaderName1":"X-A"})", {}, "custom HTTP header 1: \"X-A\" has no saved value"},
      {"framing header", R"({"httpHeaderName1":"Content-Length"})", {{"httpHeaderValue1", "3"}},
       "cannot be set"},
      {"timeout", R"({"timeout":30})", {}, nullptr},
      {"timeout as text", R"({"timeout":"30"})", {}, nullptr},
      // A text reads as the number it holds.
      {"timeout 5.0", R"({"timeout":5.0})", {}, nullptr},
      {"timeout 5.0 as text", R"({"timeout":" 5.0 "})", {}, nullptr},
      {"fractional timeout as text", R"({"timeout":"1.5"})", {}, "the timeout must be a whole number"},
      {"timeout 0", R"({"timeout":0})", {}, nullptr},
      {"timeout empty", R"({"timeout":""})", {}, nullptr},
      {"negative timeout", R"({"timeout":-5})", {}, "the timeout must be a whole number"},
      {"fractional timeout", R"({"timeout":1.5})", {}, "the timeout must be a whole number"},
      {"timeout text", R"({"timeout":"soon"})", {}, "the timeout must be a whole number"},
      {"timeout of the wrong kind", R"({"timeout":true})", {}, "the timeout must be a whole number"},
      {"huge timeout", R"({"timeout":1e12})", {}, "the timeout is too large"},
      {"client certificate", R"({"tlsAuth":true})",
       {{"tlsClientCert", client.CertPem}, {"tlsClientKey", client.KeyPem}}, nullptr},
      {"client certificate switched off", R"({"tlsAuth":false})",
       {{"tlsClientCert", "junk"}}, nullptr},
      {"no client certificate", R"({"tlsAuth":true})", {{"tlsClientKey", client.KeyPem}},
       "\"TLS client auth\" is on but no client certificate is saved"},
      {"no client key", R"({"tlsAuth":true})", {{"tlsClientCert", client.CertPem}},
       "no client key is saved"},
      {"key of another certificate", R"({"tlsAuth":true})",
       {{"tlsClientCert", client.CertPem}, {"tlsClientKey", other.KeyPem}},
       "TLS client key: the key does not belong to the client certificate"},
      {"certificate that does not parse", R"({"tlsAuth":true})",
       {{"tlsClientCert", "junk"}, {"tlsClientKey", client.KeyPem}},
       "TLS client certificate: no certificate found"},
      {"server name", R"({"serverName":"assets.example"})", {}, nullptr},
      {"server name that is no host", R"({"serverName":"a b/c"})", {},
       "the TLS server name must be a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSourceInstanceSettings s = settings(plain_->URL());
    s.JSONData = c.jsonData;
    s.DecryptedSecureJSONData = c.secure;
    const sdk::backend::CheckHealthResult r = health(s);
    if (c.wantMessagePart == nullptr) {
      EXPECT_EQ(sdk::backend::HealthStatus::Ok, r.Status) << r.Message;
    } else {
      EXPECT_EQ(sdk::backend::HealthStatus::Error, r.Status);
      EXPECT_NE(std::string::npos, r.Message.find(c.wantMessagePart)) << r.Message;
    }
    for (const auto& [key, value] : c.secure) {
      if (value.size() > 2) {
        EXPECT_EQ(std::string::npos, r.Message.find(value)) << key << " shown: " << r.Message;
      }
    }
  }
  EXPECT_EQ(0, plain_->ConnectionCount());
}

TEST_F(SettingsTest, HeadersAndTheForwardedIdentityReachTheAssetServer) {
  DataSourceInstanceSettings s = settings(plain_->URL());
  s.BasicAuthEnabled = true;
  s.BasicAuthUser = "grafana";
  s.DecryptedSecureJSONData["basicAuthPassword"] = kPassword;
  s.JSONData = R"({"httpHeaderName1":"X-Api-Key","httpHeaderName2":"X-Tenant"})";
  s.DecryptedSecureJSONData["httpHeaderValue1"] = "key-1";
  s.DecryptedSecureJSONData["httpHeaderValue2"] = "plant 4";
  const std::string basic = "Basic Z3JhZmFuYTpzM2NyZXQtUGE1NQ==";
  const std::map<std::string, std::string> user = {{"http_Authorization", "Bearer user-token"},
                                                   {"http_X-Id-Token", "id-token"}};
  struct Case {
    const char* name;
    bool forward;
    std::map<std::string, std::string> callHeaders;
    std::string wantAuthorization, wantIdToken;  // "none": absent
  };
  const Case cases[] = {
      {"not forwarded", false, user, basic, "none"},
      {"forwarded", true, user, "Bearer user-token", "id-token"},
      {"forwarded, names of older hosts", true,
       {{"Authorization", "Bearer old"}, {"X-ID-Token", "old-id"}}, "Bearer old", "old-id"},
      {"forwarded, but a call without a user", true, {}, basic, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.JSONData = std::string(R"({"httpHeaderName1":"X-Api-Key","httpHeaderName2":"X-Tenant",)") +
                 R"("oauthPassThru":)" + (c.forward ? "true" : "false") + "}";
    const sdk::backend::DataResponse r = query(s, c.callHeaders);
    EXPECT_EQ("", r.Error);
    const sdk::testing::Request seen = plain_->Requests().back();
    EXPECT_EQ("key-1", seen.Header("X-Api-Key").value_or("none"));
    EXPECT_EQ("plant 4", seen.Header("X-Tenant").value_or("none"));
    EXPECT_EQ(c.wantAuthorization, seen.Header("Authorization").value_or("none"));
    EXPECT_EQ(1u, seen.HeaderCount("Authorization"));
    EXPECT_EQ(c.wantIdToken, seen.Header("X-Id-Token").value_or("none"));
  }
  // A forwarded header that cannot be sent fails the query, and nothing goes out.
  s.JSONData = R"({"oauthPassThru":true})";
  const std::size_t before = plain_->Requests().size();
  const sdk::backend::DataResponse r = query(s, {{"http_Authorization", "Bearer a\r\nX-Evil: 1"}});
  EXPECT_EQ(500, r.Status);
  EXPECT_EQ(sdk::backend::ErrorSource::Plugin, r.Source);
  EXPECT_NE(std::string::npos, r.Error.find("holds a line break")) << r.Error;
  EXPECT_EQ(std::string::npos, r.Error.find("Bearer")) << r.Error;
  EXPECT_EQ(before, plain_->Requests().size());
}

TEST_F(SettingsTest, TheTimeoutEndsASlowExchange) {
  auto slow = HttpServer::Start([](const sdk::testing::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    return Reply::Make(200, kChannels);
  });
  ASSERT_TRUE(slow.Ok()) << slow.error().Message();
  struct Case {
    const char* jsonData;
    int wantStatus;
  };
  // One second is the least that can be set; the default (60 s) waits.
  const Case cases[] = {
      {R"({"timeout":1})", 504}, {R"({"timeout":"1.0"})", 504}, {R"({"timeout":0})", 0}, {"{}", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jsonData);
    DataSourceInstanceSettings s = settings(slow.value()->URL());
    s.JSONData = c.jsonData;
    const sdk::backend::DataResponse r = query(s);
    EXPECT_EQ(c.wantStatus, r.Status) << r.Error;
    if (c.wantStatus == 504) {
      EXPECT_EQ(0u, r.Error.find("timed out after 1000 ms")) << r.Error;
    }
  }
}

TEST_F(SettingsTest, ClientCertificateAndServerNameReachAMutualTlsServer) {
  const sdk::tls::Certificate client = newCertificate();
  auto mtls = HttpServer::StartTls(
      cert_.CertPem, cert_.KeyPem,
      [](const sdk::testing::Request&) { return Reply::Make(200, kChannels); }, client.CertPem);
  ASSERT_TRUE(mtls.Ok()) << mtls.error().Message();
  // The certificate names localhost; the URL names 127.0.0.1.
  const std::string url = "https://127.0.0.1:" + std::to_string(mtls.value()->Port());
  struct Case {
    const char* name;
    std::string jsonData;
    bool served;
  };
  const Case cases[] = {
      {"certificate and server name", R"({"tlsAuth":true,"serverName":"localhost"})", true},
      {"no certificate", R"({"serverName":"localhost"})", false},
      {"server name of another host", R"({"tlsAuth":true,"serverName":"assets.example"})", false},
      {"no server name", R"({"tlsAuth":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSourceInstanceSettings s = settings(url);
    s.JSONData = R"({"tlsAuthWithCACert":true,)" + c.jsonData.substr(1);
    s.DecryptedSecureJSONData = {{"tlsCACert", cert_.CertPem},
                                 {"tlsClientCert", client.CertPem},
                                 {"tlsClientKey", client.KeyPem}};
    const sdk::backend::DataResponse r = query(s);
    if (c.served) {
      EXPECT_EQ("", r.Error);
      EXPECT_EQ(1u, r.Frames.size());
    } else {
      EXPECT_EQ(502, r.Status) << r.Error;
      EXPECT_EQ(std::string::npos, r.Error.find("PRIVATE")) << r.Error;
    }
  }
  EXPECT_EQ(1u, mtls.value()->Requests().size());
}

}  // namespace
}  // namespace plugin
