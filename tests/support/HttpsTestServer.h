// The HTTPS server of the HTTP client's tests and benchmarks
// (https_test_server.py beside this file), run as a child process on
// 127.0.0.1 with a leaf certificate of the test CA for "localhost".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PythonPeerProcess.h"
#include "TempDir.h"
#include "TestCertificates.h"

/// Started by the constructor, which waits for the port the server prints;
/// stopped by the destructor (a PythonPeerProcess).
class HttpsTestServer {
 public:
  /// `script` is the path of https_test_server.py; `plain` serves HTTP.
  explicit HttpsTestServer(const std::string& script, bool plain = false) {
    CryptoTest::CertSpec spec;
    spec.commonName = "localhost";
    spec.dnsName = "localhost";
    const auto& pki = CryptoTest::TestPki::Instance();
    cert_ = directory_.WriteFile("server.pem", pki.LeafPem(spec));
    key_ = directory_.WriteFile("server.key", pki.LeafKeyPem());
    caFile_ = directory_.WriteFile("ca.pem", pki.CaPem());
    std::vector<std::string> arguments = {cert_, key_};
    if (plain) {
      arguments.push_back("--plain");
    }
    process_.emplace(script, arguments);
  }

  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool Ready() const { return Port() != 0; }
  uint16_t Port() const { return process_->Port(); }
  /// The CA that issued the server's certificate, as a PEM file.
  const std::string& CaFile() const { return caFile_; }
  std::string Url(const std::string& path, bool plain = false) const {
    return std::string(plain ? "http" : "https") + "://localhost:" + std::to_string(Port()) + path;
  }

 private:
  TempDir directory_;
  std::string cert_;
  std::string key_;
  std::string caFile_;
  // Ends before the directory with the certificate goes.
  std::optional<PythonPeerProcess> process_;
};
