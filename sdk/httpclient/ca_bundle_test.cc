/*
 * Checks how the trusted roots are found and used, on file trees built under a temporary
 * directory. The lookup tests hand FindSystemCA a CAPlaces whose Root points into such a tree, so
 * what the machine has installed plays no part. The last test makes whole https exchanges with a
 * local server through Post, which reads the process environment, so it sets the two variables for
 * each case and has a guard restore them. That change is process-wide, so no other thread may read
 * or write the environment meanwhile.
 */
#include "sdk/httpclient/ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sdk/httpclient/client.h"
#include "sdk/testing/http_server.h"
#include "sdk/tls/autotls.h"

namespace sdk::httpclient::internal {
namespace {

namespace fs = std::filesystem;

// scratch is a directory of the test's own, removed with everything in it.
class scratch {
 public:
  scratch() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ca_bundle_test.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(nullptr, made);
    // EXPECT_NE only records a failure and lets the constructor go on, so a null made must not
    // reach the string.
    path_ = made != nullptr ? made : "/nonexistent";
  }
  ~scratch() {
    // With an error_code, a failed removal is not thrown out of the destructor, which would end
    // the process. Symbolic links in the tree are removed themselves, not what they point at.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // file writes text at the path under the directory, making its parents.
  std::string file(const std::string& rel, const std::string& text = "x") const {
    // Joining an absolute path would discard path_, so the leading slash is cut: "/own/bundle.pem"
    // becomes "own/bundle.pem" and lands in the tree. rel must not be empty, because front() needs
    // a character.
    const fs::path p = fs::path(path_) / rel.substr(rel.front() == '/' ? 1 : 0);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is handed back.
    std::ofstream(p) << text;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    const fs::path p = fs::path(path_) / rel.substr(rel.front() == '/' ? 1 : 0);
    fs::create_directories(p);
    return p.string();
  }
  // The target is stored as given, not moved under the tree. "bundle/real.pem" is resolved from
  // the link's own directory, while "/nowhere" leaves the tree and dangles as long as the machine
  // has no such path.
  std::string link(const std::string& rel, const std::string& target) const {
    const fs::path p = fs::path(path_) / rel.substr(rel.front() == '/' ? 1 : 0);
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p.string();
  }

 private:
  std::string path_;
};

TEST(FindSystemCA, DistributionPlacesInOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // made under the root; "dir:" makes a directory
    std::vector<const char*> links;  // pairs: link under the root, its target
    const char* wantFile;            // under the root; "" for none
    const char* wantDirs;            // under the root, ':'-joined; "" for none
  };
  // In the Debian case /etc/ssl/certs exists as well, but no directory is wanted because a bundle
  // file was found. In the dangling link case the first place is a directory and the second a
  // broken link, so the search has to run on to the last place, /etc/ssl/cert.pem.
  const Case cases[] = {
      {"nothing at all", {}, {}, "", ""},
      {"Debian, its directory left alone",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/abcd0123.0"},
       {},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"Fedora before the extracted bundle",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"openSUSE", {"/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}, {}, "/etc/ssl/ca-bundle.pem", ""},
      {"OpenELEC", {"/etc/pki/tls/cacert.pem"}, {}, "/etc/pki/tls/cacert.pem", ""},
      {"RHEL 7 and later",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"Alpine's link to the bundle",
       {"/etc/ssl/bundle/real.pem"},
       {"/etc/ssl/cert.pem", "bundle/real.pem"},
       "/etc/ssl/cert.pem",
       ""},
      {"a dangling link and a directory are no bundle",
       {"dir:/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/nowhere"},
       "/etc/ssl/cert.pem",
       ""},
      {"only the directories", {"dir:/etc/ssl/certs", "dir:/etc/pki/tls/certs"}, {}, "",
       "/etc/ssl/certs:/etc/pki/tls/certs"},
      {"only the second directory", {"dir:/etc/pki/tls/certs"}, {}, "", "/etc/pki/tls/certs"},
      {"a file where a directory should be", {"/etc/pki/tls/certs"}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that files of an earlier one cannot be found by a later one.
    scratch root;
    for (const char* f : c.files) {
      const std::string s = f;
      if (s.rfind("dir:", 0) == 0) root.dir(s.substr(4));
      else root.file(s);
    }
    // The bound is i + 1 < size() because size() - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < c.links.size(); i += 2) root.link(c.links[i], c.links[i + 1]);
    CAPlaces places;
    places.Root = root.path();
    const SystemCA got = FindSystemCA(places);
    // When no file is wanted the expected text has to be empty, not the bare root path.
    EXPECT_EQ(*c.wantFile != '\0' ? root.path() + c.wantFile : "", got.File);
    std::string wantDirs;
    // Each ':'-separated part gets the root put before it. For the last part find gives npos,
    // substr then takes the rest, and the empty view ends the loop.
    for (std::string_view d = c.wantDirs; !d.empty();) {
      const std::size_t colon = d.find(':');
      if (!wantDirs.empty()) wantDirs += ':';
      wantDirs += root.path() + std::string(d.substr(0, colon));
      d = colon == std::string_view::npos ? std::string_view() : d.substr(colon + 1);
    }
    EXPECT_EQ(wantDirs, got.Dirs);
    EXPECT_EQ(!got.File.empty() || !got.Dirs.empty(), got.Found());
  }
}

TEST(FindSystemCA, EnvironmentReplacesThePlaces) {
  scratch root;
  const std::string debian = root.file("/etc/ssl/certs/ca-certificates.crt");
  // This directory exists only because file() made it as the parent of the Debian bundle.
  const std::string defaultDir = root.path() + "/etc/ssl/certs";
  const std::string own = root.file("/own/bundle.pem");
  const std::string dirA = root.dir("/own/a");
  const std::string dirB = root.dir("/own/b");

  CAPlaces places;
  places.Root = root.path();
  // Both bundles exist here, so this shows that the named one wins, and that finding it keeps
  // defaultDir out of the result.
  places.CertFile = own;
  SystemCA got = FindSystemCA(places);
  EXPECT_EQ(own, got.File);
  EXPECT_EQ("", got.Dirs);

  // A missing SSL_CERT_FILE is not made up for by the distributions' files,
  // only by the directories.
  places.CertFile = root.path() + "/own/missing.pem";
  got = FindSystemCA(places);
  EXPECT_EQ("", got.File);
  EXPECT_EQ(defaultDir, got.Dirs);

  // SSL_CERT_DIR is read beside the bundle file; its missing and empty
  // entries are skipped.
  places.CertFile.clear();
  // This splits into five entries: dirA, an empty one, the missing directory, dirB and another
  // empty one. Two survive, in their given order. The root is written out because Root is not put
  // before the variables' paths.
  places.CertDir = dirA + "::" + root.path() + "/own/missing:" + dirB + ":";
  got = FindSystemCA(places);
  EXPECT_EQ(debian, got.File);
  EXPECT_EQ(dirA + ":" + dirB, got.Dirs);

  // The Debian bundle and its directory are still in the tree, so finding nothing proves that
  // neither variable falls back to them.
  places.CertFile = root.path() + "/own/missing.pem";
  places.CertDir = root.path() + "/own/missing";
  got = FindSystemCA(places);
  EXPECT_FALSE(got.Found());
}

TEST(NoSystemCAMessage, NamesEveryPlaceAndTheSetting) {
  CAPlaces places;
  std::string m = NoSystemCAMessage(places);
  EXPECT_EQ(0u, m.find("no system CA bundle found")) << m;
  for (const char* p : kBundleFiles) EXPECT_NE(std::string::npos, m.find(p)) << p;
  EXPECT_NE(std::string::npos, m.find("SSL_CERT_FILE (not set), /etc/ssl/certs/ca-certificates.crt"))
      << m;
  // The closing parenthesis in the expected text pins these directories as the end of the list.
  EXPECT_NE(std::string::npos, m.find("SSL_CERT_DIR (not set), /etc/ssl/certs, /etc/pki/tls/certs)"))
      << m;
  EXPECT_NE(std::string::npos, m.find("\"With CA certificate\"")) << m;

  places.CertFile = "/opt/roots.pem";
  places.CertDir = "/opt/a:/opt/b";
  m = NoSystemCAMessage(places);
  EXPECT_NE(std::string::npos, m.find("SSL_CERT_FILE=/opt/roots.pem, SSL_CERT_DIR=/opt/a:/opt/b)"))
      << m;
  EXPECT_EQ(std::string::npos, m.find(kBundleFiles[0])) << m;
  // kBundleDirs[0] is also the beginning of kBundleFiles[0], so this check would catch either
  // default being named.
  EXPECT_EQ(std::string::npos, m.find(kBundleDirs[0])) << m;
}

// envGuard sets SSL_CERT_FILE and SSL_CERT_DIR for one test and puts them
// back.
class envGuard {
 public:
  envGuard() {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(name);
      // The value is copied, since a later setenv may invalidate what getenv returned. An absent
      // variable is kept as nullopt, so that it is unset again afterwards instead of being left
      // empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~envGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// subjectHash is the name OpenSSL looks a CA up by in a certificate directory.
std::string subjectHash(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem has to stay alive until the
  // certificate is parsed. Only the first certificate in the text is read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(nullptr, x);
  if (x == nullptr) return "none";
  char name[16];
  // The hash has 32 bits, so it takes eight hex digits, padded with zeros as the file names are:
  // 0x1a2b3c gives "001a2b3c".
  std::snprintf(name, sizeof name, "%08lx", X509_NAME_hash_ex(X509_get_subject_name(x), nullptr,
                                                             nullptr, nullptr));
  X509_free(x);
  return name;
}

// An https exchange verified against the system roots as the environment
// names them, and refused, with the places named, when there are none.
TEST(Post, VerifiesHttpsPeersAgainstTheSystemBundle) {
  sdk::Result<sdk::tls::Certificate> made = sdk::tls::GenerateCertificate();
  sdk::Result<sdk::tls::Certificate> other = sdk::tls::GenerateCertificate();
  ASSERT_TRUE(made.Ok() && other.Ok());
  const sdk::tls::Certificate& cert = made.value();
  auto started = sdk::testing::HttpServer::StartTls(
      cert.CertPem, cert.KeyPem,
      [](const sdk::testing::Request&) { return sdk::testing::Reply::Make(200, "[]"); });
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  auto server = std::move(started).value();

  scratch tree;
  // The stranger comes first, so verification succeeds only if the bundle is read past its first
  // certificate.
  const std::string bundle = tree.file("/roots/bundle.pem", other->CertPem + cert.CertPem);
  const std::string strangers = tree.file("/roots/strangers.pem", other->CertPem);
  const std::string hashed = tree.dir("/roots/hashed");
  // The suffix counts certificates that share a subject hash, starting at 0.
  tree.file("/roots/hashed/" + subjectHash(cert.CertPem) + ".0", cert.CertPem);
  const std::string empty = tree.dir("/roots/empty");
  const std::string missing = tree.path() + "/roots/missing";

  sdk::Result<std::string> strangerCA = ParseCACertificates(other->CertPem);
  ASSERT_TRUE(strangerCA.Ok());
  struct Case {
    const char* name;
    std::string file, dir;  // SSL_CERT_FILE, SSL_CERT_DIR
    std::string ownCA;      // the data source's CA
    bool verified;
    bool noBundle;  // refused because there is no system CA at all
  };
  // Naming a missing file keeps the machine's own bundle out of the directory cases. The empty
  // directory still counts as found, so that refusal must be an ordinary TLS failure without the
  // missing bundle text. With the data source's CA, both the bundle and the hashed directory would
  // verify the server, so the refusal shows that both were set aside.
  const Case cases[] = {
      {"bundle file", bundle, "", "", true, false},
      {"bundle without the server's CA", strangers, "", "", false, false},
      {"hashed directory among others", missing, empty + ":" + hashed, "", true, false},
      {"directory without the server's CA", missing, empty, "", false, false},
      {"the data source's CA replaces the system's", bundle, hashed, *strangerCA, false, false},
      {"no system CA anywhere", missing, missing, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    envGuard env;
    env.set("SSL_CERT_FILE", c.file);
    // The variable is removed so that a value from the test's surroundings cannot add roots to the
    // case.
    if (c.dir.empty()) env.unset("SSL_CERT_DIR");
    else env.set("SSL_CERT_DIR", c.dir);
    Options opts;
    opts.CACertificates = c.ownCA;
    // Handles return to a pool that can keep connections open, so a refused case after a verified
    // one also relies on libcurl not reusing a connection verified against other roots.
    Response r = Post(server->URL() + "/q", "{}", opts);
    if (c.verified) {
      EXPECT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
      EXPECT_EQ("[]", r.Body.view());
      continue;
    }
    EXPECT_EQ(Outcome::TransportError, r.Kind) << r.Err.Message();
    EXPECT_EQ(502, r.ErrStatus);
    const std::string& m = r.Err.Message();
    EXPECT_EQ(0u, m.find("TLS failure")) << m;
    // Both kinds of refusal begin with "TLS failure"; only the one with no roots found at all goes
    // on to name the places.
    const bool saysNoBundle = m.find("no system CA bundle found") != std::string::npos;
    EXPECT_EQ(c.noBundle, saysNoBundle) << m;
    if (c.noBundle) {
      EXPECT_NE(std::string::npos, m.find("SSL_CERT_FILE=" + missing + ", SSL_CERT_DIR=" + missing))
          << m;
      EXPECT_NE(std::string::npos, m.find("\"With CA certificate\"")) << m;
      EXPECT_NE(std::string::npos, m.find(server->URL())) << m;
    }
  }
}

}  // namespace
}  // namespace sdk::httpclient::internal
