#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace kestrin::testing {

namespace fs = std::filesystem;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr long kDaySeconds = 24 * 60 * 60;
// Long enough for any test run, short enough that a leaked file is worthless soon.
constexpr long kValidDays = 2;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: cannot ") + what);
}

bool IsIpAddress(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  Check(extension && X509_add_ext(cert, extension.get(), -1) == 1, "add a certificate extension");
}

void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
  Check(file && write(file.get()) == 1, "write a PEM file");
  ::chmod(path.c_str(), 0644);
}

std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(X509_digest(cert, EVP_sha256(), digest, &size) == 1, "take a fingerprint");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (fs::temp_directory_path() / "kestrin-ca-XXXXXX").string();
  Check(mkdtemp(pattern.data()) != nullptr, "create a temporary folder");
  folder_ = pattern;
  // Servers that drop privileges read their files from here.
  ::chmod(folder_.c_str(), 0755);
  ca_ = Make({}, true, true, false);
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

TestCertificate TestCertificates::Issue(const std::vector<std::string>& names, bool expired) {
  return Make(names, false, false, expired);
}

TestCertificate TestCertificates::SelfSigned(const std::vector<std::string>& names) {
  return Make(names, false, true, false);
}

TestCertificate TestCertificates::Make(const std::vector<std::string>& names, bool authority,
                                       bool self_signed, bool expired) {
  const int serial = ++issued_;
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "make a key");
  Cert cert(X509_new());
  Check(cert != nullptr, "make a certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  const long start = expired ? -2 * kDaySeconds : -60;
  const long end = expired ? -kDaySeconds : kValidDays * kDaySeconds;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), start);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), end);
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "set the public key");
  const std::string common_name =
      authority ? "Kestrin Test CA"
                : (names.empty() ? "unnamed" : names.front()) + " #" + std::to_string(serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);

  Cert ca_cert;
  Key ca_key;
  if (!self_signed) {
    std::unique_ptr<FILE, FileClose> cert_file(std::fopen(ca_.cert_file.c_str(), "r"));
    std::unique_ptr<FILE, FileClose> key_file(std::fopen(ca_.key_file.c_str(), "r"));
    Check(cert_file && key_file, "open the authority's files");
    ca_cert.reset(PEM_read_X509(cert_file.get(), nullptr, nullptr, nullptr));
    ca_key.reset(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
    Check(ca_cert && ca_key, "read the authority's files");
  }
  X509* issuer = self_signed ? cert.get() : ca_cert.get();
  EVP_PKEY* signer = self_signed ? key.get() : ca_key.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "set the issuer");

  AddExtension(cert.get(), issuer, NID_basic_constraints,
               authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), issuer, NID_key_usage,
               authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (!authority) {
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    std::string alternatives;
    for (const std::string& name : names)
      alternatives += (alternatives.empty() ? "" : ",") +
                      std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
    if (!alternatives.empty()) AddExtension(cert.get(), issuer, NID_subject_alt_name, alternatives);
  }
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "sign a certificate");

  const std::string base =
      (fs::path(folder_) / (authority ? "ca" : "cert" + std::to_string(serial))).string();
  TestCertificate made{base + ".pem", base + ".key", Fingerprint(cert.get())};
  WritePem(made.cert_file, [&](FILE* file) { return PEM_write_X509(file, cert.get()); });
  WritePem(made.key_file, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return made;
}

}  // namespace kestrin::testing
