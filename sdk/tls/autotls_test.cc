#include "sdk/tls/autotls.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>

namespace sdk::tls {
namespace {

struct x509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

x509Ptr parseHandshakeCert(const std::string& base64) {
  Result<std::string> der = DecodeBase64(base64);
  EXPECT_TRUE(der.Ok());
  if (!der.Ok()) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  return x509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

TEST(GenerateCertificate, MatchesTheLibraryProfile) {
  Result<Certificate> made = GenerateCertificate();
  ASSERT_TRUE(made.Ok()) << made.error().Message();
  EXPECT_EQ(std::string::npos, made->CertDerBase64.find('='));
  EXPECT_EQ(std::string::npos, made->CertDerBase64.find('\n'));
  x509Ptr cert = parseHandshakeCert(made->CertDerBase64);
  ASSERT_NE(nullptr, cert);

  // The same certificate in PEM and base64 DER, and the key belongs to it.
  Result<std::string> pem = DerToPem(*DecodeBase64(made->CertDerBase64));
  ASSERT_TRUE(pem.Ok());
  EXPECT_EQ(made->CertPem, *pem);
  BIO* keyBio = BIO_new_mem_buf(made->KeyPem.data(), static_cast<int>(made->KeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(1, X509_check_private_key(cert.get(), key));
  EVP_PKEY_free(key);

  // Key: ECDSA on P-521; signature ECDSA with SHA-512, self-signed.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(nullptr, pub);
  EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(pub));
  char curve[64] = {0};
  size_t curveLen = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &curveLen);
  EXPECT_STREQ("secp521r1", curve);
  EXPECT_EQ(NID_ecdsa_with_SHA512, X509_get_signature_nid(cert.get()));
  EXPECT_EQ(1, X509_verify(cert.get(), pub));

  // Names.
  EXPECT_EQ("localhost", nameEntry(X509_get_subject_name(cert.get()), NID_commonName));
  EXPECT_EQ("HashiCorp", nameEntry(X509_get_subject_name(cert.get()), NID_organizationName));
  EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())));
  EXPECT_EQ(1, X509_check_host(cert.get(), "localhost", 0, 0, nullptr));
  EXPECT_NE(1, X509_check_host(cert.get(), "example.com", 0, 0, nullptr));

  // Serial in [0, 2^128).
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  ASSERT_NE(nullptr, serial);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // CA, critical basic constraints; key usages and extended key usages.
  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(nullptr, bc);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(1, critical);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN),
            X509_get_key_usage(cert.get()));
  EXPECT_EQ(static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER),
            X509_get_extended_key_usage(cert.get()));

  // Valid from 30 s ago for 262980 hours.
  int days = 0, seconds = 0;
  ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                              X509_get0_notAfter(cert.get())));
  EXPECT_EQ(int64_t{262980} * 3600 + 30, int64_t{days} * 86400 + seconds);
  ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert.get())));
  int64_t sinceNow = int64_t{days} * 86400 + seconds;
  EXPECT_LE(sinceNow, -29);
  EXPECT_GE(sinceNow, -35);
}

// The validity is computed from a 64-bit instant: a certificate made past
// 2038 starts then, not in 1901 or 2000.
TEST(GenerateCertificate, ValidityPast2038) {
  const int64_t made = int64_t{1} << 32;  // 2106-02-07T06:28:16Z
  Result<Certificate> c = GenerateCertificateAt(made);
  ASSERT_TRUE(c.Ok()) << c.error().Message();
  Result<std::string> der = DecodeBase64(c->CertDerBase64);
  ASSERT_TRUE(der.Ok());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())),
                                                   X509_free);
  ASSERT_NE(nullptr, cert);
  struct tm start {};
  struct tm end {};
  ASSERT_EQ(1, ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &start));
  ASSERT_EQ(1, ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end));
  EXPECT_EQ(2106 - 1900, start.tm_year);
  EXPECT_EQ(1, start.tm_mon);
  EXPECT_EQ(7, start.tm_mday);
  EXPECT_EQ(6, start.tm_hour);
  EXPECT_EQ(27, start.tm_min);
  EXPECT_EQ(46, start.tm_sec);
  EXPECT_EQ(2136 - 1900, end.tm_year);  // 262980 hours later
}

TEST(GenerateCertificate, FreshKeyAndSerialEachTime) {
  Result<Certificate> a = GenerateCertificate();
  Result<Certificate> b = GenerateCertificate();
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_NE(a->KeyPem, b->KeyPem);
  x509Ptr ca = parseHandshakeCert(a->CertDerBase64);
  x509Ptr cb = parseHandshakeCert(b->CertDerBase64);
  EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())));
}

TEST(DecodeBase64, PaddingOptionalAndStrict) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case good[] = {{"", ""}, {"Zg", "f"}, {"Zg==", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"},
                       {"Zm9vYg", "foob"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const Case& c : good) {
    Result<std::string> got = DecodeBase64(c.in);
    ASSERT_TRUE(got.Ok()) << c.in;
    EXPECT_EQ(c.want, *got) << c.in;
  }
  for (const char* bad : {"Z", "Zm9v!", "Zm 9v", "Zm9vY"}) {
    EXPECT_FALSE(DecodeBase64(bad).Ok()) << bad;
  }
  EXPECT_FALSE(DerToPem("not a certificate").Ok());
}

// A gRPC server over the automatic mTLS credentials on 127.0.0.1, serving the
// health service, and a host-side client presenting some certificate.
class MutualTlsTest : public ::testing::Test {
 protected:
  class noMethods final : public grpc::CallbackGenericService {};

  void start(const std::string& clientCertPem) {
    Result<ServerTls> tls = NewServerTls(clientCertPem);
    ASSERT_TRUE(tls.Ok()) << tls.error().Message();
    tls_ = std::move(*tls);
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", tls_.Credentials, &port_);
    builder.RegisterCallbackGenericService(&generic_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(nullptr, server_);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  grpc::Status check(const Certificate& client, const std::string& serverCert) {
    Result<std::shared_ptr<grpc::ChannelCredentials>> creds =
        NewClientCredentials(client, serverCert);
    EXPECT_TRUE(creds.Ok());
    if (!creds.Ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "");
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(kServerName);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), *creds, args);
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &reply,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  }

  noMethods generic_;
  ServerTls tls_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(MutualTlsTest, AcceptsTheClientCertificateAndRefusesOthers) {
  Result<Certificate> host = GenerateCertificate();
  Result<Certificate> stranger = GenerateCertificate();
  ASSERT_TRUE(host.Ok() && stranger.Ok());
  start(host->CertPem);
  EXPECT_TRUE(tls_.ClientCertError.empty());

  grpc::Status ok = check(*host, tls_.HandshakeCert);
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, check(*stranger, tls_.HandshakeCert).error_code());

  // The host refuses a server whose certificate is not the announced one.
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, check(*host, stranger->CertDerBase64).error_code());
}

TEST_F(MutualTlsTest, UnparsableClientCertRefusesEveryone) {
  Result<Certificate> host = GenerateCertificate();
  ASSERT_TRUE(host.Ok());
  start("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(tls_.ClientCertError.empty());
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, check(*host, tls_.HandshakeCert).error_code());
}

// A block that does not parse is skipped, not the end of the list, and
// OpenSSL's error queue is left empty for whoever uses it next.
TEST_F(MutualTlsTest, BadBlocksBeforeTheClientCertificateAreSkipped) {
  Result<Certificate> host = GenerateCertificate();
  ASSERT_TRUE(host.Ok());
  ERR_clear_error();
  start("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\n%%% not base64\n-----END CERTIFICATE-----\n"
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
        host->CertPem);
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_TRUE(tls_.ClientCertError.empty());
  grpc::Status ok = check(*host, tls_.HandshakeCert);
  EXPECT_TRUE(ok.ok()) << ok.error_message();
}

}  // namespace
}  // namespace sdk::tls
