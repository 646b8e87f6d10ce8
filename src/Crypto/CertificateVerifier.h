// Decides, each time OpenSSL calls back during a TLS handshake, whether the
// handshake may continue: OpenSSL's own verdict on the chain, an ordered list
// of certificate checks and two bypass flags, with one log line per decision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"

class Certificate;
struct x509_store_ctx_st;

/// One check of the peer's certificate. Immutable once built and shared by
/// every settings copy and verifier that holds it; any thread.
class VerifyHandler {
 public:
  virtual ~VerifyHandler() = default;
  virtual bool Verify(const Certificate& certificate) const = 0;
  /// Names the check in log lines.
  virtual std::string Description() const = 0;
};

/// OpenSSL's host-name check of the certificate against the expected name.
class VerifyHostname : public VerifyHandler {
 public:
  explicit VerifyHostname(std::string hostname) : hostname_(std::move(hostname)) {}
  bool Verify(const Certificate& certificate) const override;
  std::string Description() const override;

 private:
  const std::string hostname_;
};

/// The subject common name, lower-cased, as a pattern in which each "*"
/// stands for any run of characters (dots included), must match the whole
/// lower-cased expected name.
class VerifyCommonName : public VerifyHandler {
 public:
  explicit VerifyCommonName(std::string name) : name_(std::move(name)) {}
  bool Verify(const Certificate& certificate) const override;
  std::string Description() const override;

  /// Whether `text` matches `pattern` ("*" any run, everything else itself).
  static bool WildcardMatch(const std::string& pattern, const std::string& text);

 private:
  const std::string name_;
};

/// The subject organisation name, lower-cased and without white space,
/// contains "orvik".
class VerifyOrvikCertificate : public VerifyHandler {
 public:
  bool Verify(const Certificate& certificate) const override;
  std::string Description() const override;
};

/// The verification policy of one side of a TLS connection; a value, copied
/// into the context factory and into every verifier built from it.
struct VerifierSettings {
  /// A presented certificate is accepted without any check.
  bool acceptEverything = false;
  /// A verification in which the peer presents no certificate is accepted.
  bool acceptNoCertificate = false;
  /// PEM texts of the trusted CA certificates. Empty also tolerates the chain
  /// errors of untrusted and self-signed chains (codes 18 to 21), leaving the
  /// handlers alone to judge.
  std::vector<std::string> caCertificates;
  /// The checks, run in order.
  std::vector<std::shared_ptr<VerifyHandler>> verifyHandlers;
};

/// Immutable after construction; Verify runs on the handshaking threads, for
/// several connections at once. Identical log lines are written only while
/// they are not among the ten most recent distinct lines of the process.
class CertificateVerifier {
 public:
  /// `peer_name` names the peer in log lines: the host of a client context,
  /// "<incoming connection>" for a server context.
  CertificateVerifier(const std::string& loggerName, std::string peerName, const VerifierSettings& settings);

  /// OpenSSL's verification callback: `preverified` is OpenSSL's verdict on
  /// the certificate it is at; the checks always judge the peer's own
  /// certificate. True lets the handshake continue. Never throws: a failure
  /// while deciding is logged at fatal and rejects.
  bool Verify(x509_store_ctx_st* storeContext, bool preverified) const;

  /// Code 0 always; codes 18 to 21 exactly when no CA certificates are set.
  bool IsAcceptableChainError(int code) const;

 private:
  bool Decide(const Certificate* certificate, int code, bool preverified) const;
  void Log(LogLevel priority, const std::string& message, const Certificate* certificate, int code,
           bool detail) const;
  void WriteEntry(LogLevel priority, const std::string& text) const;

  // Set in the constructor, then read-only.
  Logger logger_;
  bool acceptEverything_;
  bool acceptNoCertificate_;
  std::vector<std::string> caCertificates_;
  std::vector<std::shared_ptr<VerifyHandler>> verifyHandlers_;
  std::string peerName_;
};

/// Whether a host whose name ends in ".local" may go unverified. Only an
/// explicit choice of the caller (a development setting) allows it: a name
/// alone must never switch the certificate checks off.
enum class LocalHostVerification : uint8_t { kVerified = 0, kUnverifiedAllowed = 1 };

/// Client settings for a host: the built-in CA certificates and, when
/// `expected_host` is not empty, a check of the host name against it. With
/// kUnverifiedAllowed, a host ending in ".local" (ASCII letter case ignored)
/// instead accepts a missing certificate and trusts no CA.
VerifierSettings MakeHostnameVerifierSettings(const std::string& host, const std::string& expectedHost,
                                              LocalHostVerification local = LocalHostVerification::kVerified);

/// The same with `name` as the host and a common-name check against `name`
/// when it is not empty.
VerifierSettings MakeCommonNameVerifierSettings(const std::string& name,
                                                LocalHostVerification local = LocalHostVerification::kVerified);
