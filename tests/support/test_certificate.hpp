#pragma once
// Throw-away certificates for TLS loopback servers: a fresh authority per call and a server
// certificate it signed, so a test can show a client refusing an unknown authority and
// accepting it once trusted.
#include <filesystem>
#include <string>
#include <vector>

namespace quorix_test {

struct TestCertificate {
  std::string ca_pem;    // the authority's certificate (what a client is told to trust)
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key
};

// `names` become the certificate's subject alternative names: an IP literal becomes an IP
// entry, anything else a DNS entry. Throws std::runtime_error when OpenSSL fails.
TestCertificate make_test_certificate(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

// Writes `pem` to `dir`/`name` and returns the path.
std::filesystem::path write_pem(const std::filesystem::path& dir, const std::string& name,
                                const std::string& pem);

}  // namespace quorix_test
