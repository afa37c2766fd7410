// Where the system's trusted roots are, looked up the way Go's crypto/x509
// does on Linux, so that a plug-in finds them on every distribution, also as
// a static executable that cannot lean on the C or TLS library's built-in
// paths:
//   1. the bundle file: SSL_CERT_FILE when set (and only it, even when it is
//      missing); else the first that exists of the distributions' places
//      (kBundleFiles);
//   2. the certificate directories: SSL_CERT_DIR when set (colon-separated);
//      else, when no bundle file was found, those of kBundleDirs that exist.
// Directories are read as OpenSSL reads a CA path: certificates named by
// their subject hash ("<hash>.0", as update-ca-certificates, c_rehash and
// "openssl rehash" make them).
// Stateless; safe from any thread (the environment is read, not changed).
#ifndef SDK_HTTPCLIENT_CA_BUNDLE_H_
#define SDK_HTTPCLIENT_CA_BUNDLE_H_

#include <string>

namespace sdk::httpclient::internal {

// The bundle files, in the order they are tried: Debian, Ubuntu, Alpine and
// Gentoo; Fedora and RHEL 6; openSUSE; OpenELEC; CentOS and RHEL 7 and
// later; Alpine's and macOS's other name.
inline constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The certificate directories used when no bundle file exists.
inline constexpr const char* kBundleDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// CAPlaces says where FindSystemCA looks.
struct CAPlaces {
  std::string CertFile;  // SSL_CERT_FILE; empty: not set
  std::string CertDir;   // SSL_CERT_DIR; empty: not set
  // Put before each of kBundleFiles and kBundleDirs (not before the two
  // variables' paths): empty for the system's own root, a directory for a
  // test's file tree.
  std::string Root;
};

// CAPlacesFromEnvironment reads SSL_CERT_FILE and SSL_CERT_DIR from the
// process environment; Root is empty.
CAPlaces CAPlacesFromEnvironment();

// SystemCA is what FindSystemCA found.
struct SystemCA {
  std::string File;  // the bundle file; empty: none
  std::string Dirs;  // existing certificate directories, joined by ':'; empty: none
  bool Found() const { return !File.empty() || !Dirs.empty(); }
};

// FindSystemCA looks in places. A file counts when it is a regular file
// (after symbolic links) the process may read, a directory when it is a
// directory it may search.
SystemCA FindSystemCA(const CAPlaces& places);

// NoSystemCAMessage says that no system CA bundle was found, names every
// place looked at in places (the variables with their values when set), and
// the data source setting that supplies a CA instead.
std::string NoSystemCAMessage(const CAPlaces& places);

// UseSystemCA sets the trusted roots for the peer and for an https proxy on
// a libcurl easy handle (CURL*) to what FindSystemCA finds in the process
// environment: CURLOPT_CAINFO and CURLOPT_CAPATH, and the PROXY_ ones, each
// cleared when nothing of its kind was found, so that libcurl's built-in
// paths are never used.
void UseSystemCA(void* easy);

// MissingSystemCA returns NoSystemCAMessage for the process environment when
// FindSystemCA finds nothing there, and an empty text otherwise.
std::string MissingSystemCA();

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_CA_BUNDLE_H_
