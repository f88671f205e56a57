// A throwaway certificate authority and a server certificate signed by it, written as PEM files,
// for HTTPS servers on the loopback interface (tests, the simulator).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tle::testing {

struct TestCaOptions {
  std::string ca_name = "tle-automation test CA";
  // Subject common name of the server certificate.
  std::string server_name = "127.0.0.1";
  // Subject alternative names of the server certificate; clients check these, not the common name.
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  std::vector<std::string> dns_names;
  int valid_days = 30;
};

// Paths of the PEM files written.
struct TlsFiles {
  std::filesystem::path ca_cert;      // trust this (SSL_CERT_FILE)
  std::filesystem::path server_cert;  // the server's certificate
  std::filesystem::path server_key;   // the server's private key (unencrypted)
};

// Creates a new CA key and certificate and a server key and certificate signed by the CA (EC P-256,
// SHA-256), and writes ca.pem, server.pem and server.key into `dir` (created when missing).
// Throws std::runtime_error when a step fails.
TlsFiles make_test_certificates(const std::filesystem::path& dir, const TestCaOptions& options = {});

}  // namespace tle::testing
