// A certificate authority made at test time, and the certificates it issues, as PEM files in a
// temporary folder that the destructor removes. Nothing here is trusted by the system.
//
//   TestCertificates certificates;                       a fresh authority (ca_file())
//   auto server = certificates.Issue({"localhost", "127.0.0.1"});   signed by it
//   auto alone = certificates.SelfSigned({"127.0.0.1"});            signed by its own key
//   server.cert_file, server.key_file, server.fingerprint (SHA-256, 64 upper-case hex digits)
//
// Names that parse as an IP address become IP address entries, the others DNS names. Keys are
// P-256 (quick to make). Raises std::runtime_error when OpenSSL or the folder fails. Files are
// readable by everyone, so servers that drop privileges can read them. Test thread only.
#pragma once

#include <string>
#include <vector>

namespace kestrin::testing {

struct TestCertificate {
  std::string cert_file;
  std::string key_file;
  std::string fingerprint;
};

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& ca_file() const { return ca_.cert_file; }
  // expired: valid only for a day that ended yesterday.
  TestCertificate Issue(const std::vector<std::string>& names, bool expired = false);
  TestCertificate SelfSigned(const std::vector<std::string>& names);

 private:
  TestCertificate Make(const std::vector<std::string>& names, bool authority, bool self_signed,
                       bool expired);

  std::string folder_;
  int issued_ = 0;
  TestCertificate ca_;
};

}  // namespace kestrin::testing
