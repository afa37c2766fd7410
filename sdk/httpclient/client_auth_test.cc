// The connection settings of an exchange beyond the URL: further headers and
// where they go, client certificates, and the name a server is verified by.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/civil_time.h"
#include "sdk/httpclient/client.h"
#include "sdk/testing/http_server.h"
#include "sdk/tls/autotls.h"

namespace sdk::httpclient {
namespace {

using sdk::testing::HttpServer;
using sdk::testing::Reply;
using sdk::testing::Request;

int64_t now() { return sdk::UnixNanosNow() / 1000000000; }

std::unique_ptr<HttpServer> startServer(sdk::testing::Handler h) {
  auto server = HttpServer::Start(std::move(h));
  EXPECT_TRUE(server.Ok()) << server.error().Message();
  return server.Ok() ? std::move(server).value() : nullptr;
}

sdk::tls::Certificate newCertificate() {
  sdk::Result<sdk::tls::Certificate> c = sdk::tls::GenerateCertificate();
  EXPECT_TRUE(c.Ok()) << c.error().Message();
  return c.Ok() ? std::move(c).value() : sdk::tls::Certificate();
}

using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

keyPtr readKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  return keyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

// traditional writes key in its algorithm's own form (PKCS#1 for RSA, SEC1
// for EC); with a passphrase, encrypted.
std::string traditional(EVP_PKEY* key, const char* passphrase = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  const EVP_CIPHER* cipher = passphrase ? EVP_aes_128_cbc() : nullptr;
  EXPECT_EQ(1, PEM_write_bio_PrivateKey_traditional(
                   out.get(), key, cipher, (unsigned char*)passphrase,
                   passphrase ? int(std::strlen(passphrase)) : 0, nullptr, nullptr));
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, std::size_t(n));
}

std::string encryptedPkcs8(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(1, PEM_write_bio_PKCS8PrivateKey(out.get(), key, EVP_aes_128_cbc(), nullptr, 0,
                                             nullptr, (void*)"secret"));
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, std::size_t(n));
}

// An RSA key with a self-signed certificate for it, both PEM (key PKCS#1).
struct rsaIdentity {
  std::string CertPem, KeyPem;
};

rsaIdentity newRsaIdentity(unsigned bits = 2048) {
  keyPtr key(EVP_RSA_gen(bits), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"rsa client", -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return {std::string(p, std::size_t(n)), traditional(key.get())};
}

TEST(Post, SendsTheGivenHeadersOnlyToTheirOwnOrigin) {
  auto other = startServer([](const Request&) { return Reply::Make(200, "other"); });
  ASSERT_TRUE(other);
  auto server = startServer([&](const Request& req) {
    if (req.Target == "/same") return Reply::Make(307, "", {{"Location", "/q"}});
    if (req.Target == "/away307") return Reply::Make(307, "", {{"Location", other->URL() + "/landed"}});
    if (req.Target == "/away303") return Reply::Make(303, "", {{"Location", other->URL() + "/landed"}});
    // Same host and scheme, another port: another origin.
    if (req.Target == "/port") {
      return Reply::Make(302, "", {{"Location", "//127.0.0.1:" + std::to_string(other->Port()) + "/p"}});
    }
    return Reply::Make(200, "home");
  });
  ASSERT_TRUE(server);
  Options opts;
  opts.BasicAuth = true;
  opts.BasicAuthUser = "u";
  opts.BasicAuthPassword = "p";
  opts.Headers = {{"X-Api-Key", "k1"},
                  {"Authorization", "Bearer gateway-token"},
                  {"Content-Type", "application/json"},
                  {"Host", "assets.example"},
                  {"X-Empty", ""},
                  {"x-api-key", " k2 "}};

  Response r = Post(server->URL() + "/same", "{}", opts);
  ASSERT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
  for (const Request& req : server->Requests()) {
    SCOPED_TRACE(req.Target);
    EXPECT_EQ("k2", req.Header("X-Api-Key").value_or("none"));
    EXPECT_EQ(1u, req.HeaderCount("X-Api-Key"));
    EXPECT_EQ("Bearer gateway-token", req.Header("Authorization").value_or("none"));
    EXPECT_EQ(1u, req.HeaderCount("Authorization"));
    EXPECT_EQ("application/json", req.Header("Content-Type").value_or("none"));
    EXPECT_EQ("assets.example", req.Header("Host").value_or("none"));
    EXPECT_EQ(1u, req.HeaderCount("Host"));
    EXPECT_EQ("", req.Header("X-Empty").value_or("none"));
    EXPECT_EQ("gzip", req.Header("Accept-Encoding").value_or("none"));
    EXPECT_EQ("2", req.Header("Content-Length").value_or("none"));
  }
  EXPECT_EQ(2u, server->Requests().size());

  struct Case {
    const char* path;
    const char* method;
    const char* body;
    const char* landed;
  };
  const Case cases[] = {{"/away307", "POST", "{}", "/landed"},
                        {"/away303", "GET", "", "/landed"},
                        {"/port", "GET", "", "/p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    r = Post(server->URL() + c.path, "{}", opts);
    ASSERT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    EXPECT_EQ("other", r.Body.view());
    EXPECT_EQ("k2", server->Requests().back().Header("X-Api-Key").value_or("none"));
    const Request landed = other->Requests().back();
    EXPECT_EQ(c.landed, landed.Target);
    EXPECT_EQ(c.method, landed.Method);
    EXPECT_EQ(c.body, landed.Body);
    EXPECT_EQ("127.0.0.1:" + std::to_string(other->Port()), landed.Header("Host").value_or("none"));
    for (const char* absent : {"X-Api-Key", "Authorization", "Content-Type", "X-Empty"}) {
      EXPECT_FALSE(landed.Header(absent).has_value()) << absent;
    }
  }
}

TEST(Post, CountsRedirectsAcrossOrigins) {
  // Nine hops at home, then one away that redirects again: the tenth request
  // is the last one made.
  auto other = startServer([](const Request&) { return Reply::Make(302, "", {{"Location", "/again"}}); });
  ASSERT_TRUE(other);
  auto server = startServer([&](const Request& req) {
    const int hop = std::stoi(req.Target.substr(1));
    if (hop < 8) return Reply::Make(302, "", {{"Location", "/" + std::to_string(hop + 1)}});
    return Reply::Make(302, "", {{"Location", other->URL() + "/away"}});
  });
  ASSERT_TRUE(server);
  Options opts;
  opts.Headers = {{"X-Api-Key", "k"}};
  Response r = Post(server->URL() + "/0", "{}", opts);
  EXPECT_EQ(Outcome::RedirectLimit, r.Kind) << r.Err.Message();
  EXPECT_EQ(9u, server->Requests().size());
  EXPECT_EQ(1u, other->Requests().size());
}

TEST(CheckHeader, RefusesInjectionAndTheClientsOwnFraming) {
  struct Case {
    std::string name, value, fault;  // fault empty: accepted
  };
  const Case cases[] = {
      {"X-Api-Key", "abc def", ""},
      {"x!#$%&'*+-.^_`|~9", "", ""},
      {"Host", "assets.example", ""},
      {"", "v", "header name is empty"},
      {"X Key", "v", "\"X Key\" is not a valid header name"},
      {"X:Key", "v", "\"X:Key\" is not a valid header name"},
      {"X-Key\r\nEvil", "v", "header name holds a line break"},
      {std::string("X\0K", 3), "v", "header name holds a line break or a NUL byte"},
      {"X-Key", "v\r\nX-Evil: 1", "the value of header \"X-Key\" holds a line break"},
      {"X-Key", "v\nw", "holds a line break"},
      {"X-Key", std::string("v\0w", 3), "holds a line break or a NUL byte"},
      // The other control characters, as Go's client refuses them; a tab is
      // fine.
      {"X-Key", "a\tb", ""},
      {"X-Key", "a\x01" "b", "the value of header \"X-Key\" holds a control character"},
      {"X-Key", "a\x7f", "holds a control character"},
      {"X-Key", "a\vb", "holds a control character"},
      {"X-Key", "a\fb", "holds a control character"},
      {"X-Key", "a\x1b[0m", "holds a control character"},
      {"content-length", "5", "the plug-in frames the request body"},
      {"Transfer-Encoding", "chunked", "the plug-in frames the request body"},
      {"Accept-Encoding", "br", "asks for gzip"},
  };
  auto server = startServer([](const Request&) { return Reply::Make(200, "[]"); });
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    const sdk::Error err = CheckHeader(c.name, c.value);
    Options opts;
    opts.Headers = {{"X-Fine", "1"}, {c.name, c.value}};
    const Response r = Post(server->URL() + "/q", "{}", opts);
    if (c.fault.empty()) {
      EXPECT_TRUE(err.Ok()) << err.Message();
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      continue;
    }
    EXPECT_NE(std::string::npos, err.Message().find(c.fault)) << err.Message();
    EXPECT_EQ(Outcome::InvalidHeader, r.Kind);
    EXPECT_EQ(500, r.ErrStatus);
    EXPECT_FALSE(c.value.size() > 1 && r.Err.Message().find(c.value) != std::string::npos)
        << "the value is shown: " << r.Err.Message();
  }
  EXPECT_EQ(4u, server->Requests().size()) << "only the accepted headers were sent";
}

TEST(ParseClientCertificate, TakesEachKeyFormAndRefusesWhatCannotWork) {
  const sdk::tls::Certificate ec = newCertificate();
  const sdk::tls::Certificate other = newCertificate();
  const rsaIdentity rsa = newRsaIdentity();
  keyPtr ecKey = readKey(ec.KeyPem);
  ASSERT_TRUE(ecKey);
  // An "openssl ecparam -genkey" file: parameters, then the SEC1 key.
  const std::string sec1 = "-----BEGIN EC PARAMETERS-----\nBgUrgQQAIw==\n-----END EC PARAMETERS-----\n" +
                           traditional(ecKey.get());
  struct Case {
    const char* name;
    std::string cert, key;
    int64_t at;
    std::string fault;  // empty: accepted
  };
  const Case cases[] = {
      {"EC, PKCS#8", ec.CertPem, ec.KeyPem, now(), ""},
      {"EC, SEC1 after its parameters", ec.CertPem, sec1, now(), ""},
      {"RSA, PKCS#1", rsa.CertPem, rsa.KeyPem, now(), ""},
      {"with a chain after it", ec.CertPem + other.CertPem, ec.KeyPem, now(), ""},
      {"encrypted PKCS#8", ec.CertPem, encryptedPkcs8(ecKey.get()), now(), "the key is encrypted"},
      {"encrypted SEC1", ec.CertPem, traditional(ecKey.get(), "secret"), now(), "the key is encrypted"},
      {"another certificate's key", other.CertPem, ec.KeyPem, now(), "does not belong"},
      {"no certificate", "not a certificate", ec.KeyPem, now(), "no certificate found"},
      {"broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       ec.KeyPem, now(), "no certificate found"},
      {"no key", ec.CertPem, ec.CertPem, now(), "no private key found"},
      {"broken key", ec.CertPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       now(), "does not parse"},
      {"expired", rsa.CertPem, rsa.KeyPem, now() + 7200, "expired on "},
      {"not yet valid", ec.CertPem, ec.KeyPem, 1000000000, "not valid before "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Result<ClientIdentity> id = ParseClientCertificate(c.cert, c.key, c.at);
    if (c.fault.empty()) {
      ASSERT_TRUE(id.Ok()) << id.error().Message();
      EXPECT_EQ(0u, id->KeyPem.find("-----BEGIN PRIVATE KEY-----"));
      EXPECT_EQ(0u, id->CertificatePem.find("-----BEGIN CERTIFICATE-----"));
      continue;
    }
    ASSERT_FALSE(id.Ok());
    EXPECT_NE(std::string::npos, id.error().Message().find(c.fault)) << id.error().Message();
    EXPECT_EQ(std::string::npos, id.error().Message().find("BEGIN")) << id.error().Message();
  }
}

TEST(Post, PresentsTheClientCertificateToServersThatAskForOne) {
  const sdk::tls::Certificate server = newCertificate();
  const sdk::tls::Certificate client = newCertificate();
  const sdk::tls::Certificate stranger = newCertificate();
  const rsaIdentity rsa = newRsaIdentity();
  auto started = HttpServer::StartTls(server.CertPem, server.KeyPem,
                                      [](const Request&) { return Reply::Make(200, "[]"); },
                                      client.CertPem + rsa.CertPem);
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  auto tls = std::move(started).value();

  auto identity = [](const std::string& cert, const std::string& key) {
    sdk::Result<ClientIdentity> id = ParseClientCertificate(cert, key, now());
    EXPECT_TRUE(id.Ok()) << id.error().Message();
    return id.Ok() ? id.value() : ClientIdentity();
  };
  struct Case {
    const char* name;
    ClientIdentity id;
    bool served;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"the trusted EC certificate", identity(client.CertPem, client.KeyPem), true},
      {"the trusted RSA certificate", identity(rsa.CertPem, rsa.KeyPem), true},
      {"an unknown certificate", identity(stranger.CertPem, stranger.KeyPem), false},
      // A connection made with a certificate is not reused without it.
      {"none again", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = tls->Requests().size();
    Options opts;
    opts.CACertificates = server.CertPem;
    opts.ClientCertificate = c.id.CertificatePem;
    opts.ClientKey = c.id.KeyPem;
    Response r = Post(tls->URL() + "/q", "{}", opts);
    if (c.served) {
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      EXPECT_EQ(before + 1, tls->Requests().size());
      continue;
    }
    EXPECT_FALSE(r.Err.Ok());
    EXPECT_FALSE(r.HaveReply);
    EXPECT_EQ(before, tls->Requests().size());
    EXPECT_EQ(std::string::npos, r.Err.Message().find("PRIVATE")) << r.Err.Message();
  }
}

// An https server whose certificate is made out to "localhost", answering
// every request with an empty list, and a URL that names it by address.
struct tlsByAddress {
  sdk::tls::Certificate cert;
  std::unique_ptr<HttpServer> server;
  std::string url;
};

tlsByAddress startTlsByAddress() {
  tlsByAddress t;
  t.cert = newCertificate();
  auto started = HttpServer::StartTls(t.cert.CertPem, t.cert.KeyPem,
                                      [](const Request&) { return Reply::Make(200, "[]"); });
  EXPECT_TRUE(started.Ok()) << started.error().Message();
  if (!started.Ok()) return t;
  t.server = std::move(started).value();
  t.url = "https://127.0.0.1:" + std::to_string(t.server->Port()) + "/q";
  return t;
}

// An RSA-1024 client certificate (older plant PKIs still issue them): what
// the settings check says is what the TLS library does when it connects.
TEST(ParseClientCertificate, JudgesTheKeyAsTheTLSLibraryDoesWhenItConnects) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
  ASSERT_TRUE(probe);
  const int level = SSL_CTX_get_security_level(probe.get());
  const rsaIdentity small = newRsaIdentity(1024);
  sdk::Result<ClientIdentity> id = ParseClientCertificate(small.CertPem, small.KeyPem, now());
  if (level >= 2) {
    ASSERT_FALSE(id.Ok());
    EXPECT_EQ("TLS client certificate: the TLS library refuses it at its security level " +
                  std::to_string(level) +
                  " (ee key too small); RSA keys need 2048 bits or more, certificates a "
                  "signature stronger than SHA-1",
              id.error().Message());
    return;
  }
  // A level that takes the key: then it is presented and works.
  ASSERT_TRUE(id.Ok()) << id.error().Message();
  const sdk::tls::Certificate server = newCertificate();
  auto started = HttpServer::StartTls(server.CertPem, server.KeyPem,
                                      [](const Request&) { return Reply::Make(200, "[]"); },
                                      small.CertPem);
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  Options opts;
  opts.CACertificates = server.CertPem;
  opts.ClientCertificate = id->CertificatePem;
  opts.ClientKey = id->KeyPem;
  Response r = Post(started.value()->URL() + "/q", "{}", opts);
  EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
}

TEST(Post, VerifiesTheServerByTheGivenName) {
  // The certificate is made out to "localhost"; the URL names 127.0.0.1.
  const tlsByAddress t = startTlsByAddress();
  ASSERT_TRUE(t.server);
  const sdk::tls::Certificate& cert = t.cert;
  HttpServer* server = t.server.get();
  const std::string& url = t.url;
  struct Case {
    const char* serverName;
    bool verified;
  };
  // The failures after a success show that a connection or TLS session
  // checked against one name is not taken for another.
  const Case cases[] = {{"", false}, {"localhost", true}, {"LOCALHOST", true},
                        {"", false}, {"assets.example", false}, {"127.0.0.1", false},
                        {"localhost", true}, {"assets.example", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    Options opts;
    opts.CACertificates = cert.CertPem;
    opts.ServerName = c.serverName;
    Response r = Post(url, "{}", opts);
    if (c.verified) {
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      EXPECT_EQ("127.0.0.1:" + std::to_string(server->Port()),
                server->Requests().back().Header("Host").value_or("none"));
    } else {
      EXPECT_EQ(Outcome::TransportError, r.Kind) << r.Err.Message();
      EXPECT_EQ(0u, r.Err.Message().find("TLS failure")) << r.Err.Message();
    }
  }
}

TEST(Post, SendsTheServerNameAndResumesSessionsPerName) {
  const tlsByAddress t = startTlsByAddress();
  ASSERT_TRUE(t.server);
  struct Case {
    const char* serverName;
    bool skipVerify;
    const char* sni;  // as the server saw it
    bool resumed;
  };
  const Case cases[] = {
      // A trailing dot names the same host; certificate and SNI go without it.
      {"localhost.", false, "localhost", false},
      {"localhost.", false, "localhost", true},
      {"localhost", false, "localhost", true},
      // Sent without verification too.
      {"assets.example", true, "assets.example", false},
      {"", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverName) + (c.skipVerify ? " unverified" : ""));
    Options opts;
    opts.CACertificates = t.cert.CertPem;
    opts.ServerName = c.serverName;
    opts.InsecureSkipVerify = c.skipVerify;
    Response r = Post(t.url, "{}", opts);
    ASSERT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
    const Request seen = t.server->Requests().back();
    EXPECT_EQ(c.sni, seen.ServerName);
    EXPECT_EQ(c.resumed, seen.TlsResumed);
  }
}

}  // namespace
}  // namespace sdk::httpclient
