// TLS 1.2 contexts for the actor transports: a factory turns one
// TLSConfiguration into client contexts (whose peers a CertificateVerifier
// judges) and server contexts, and session handlers prepare each new client
// connection before its handshake (SNISetter sets the server-name
// indication).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Crypto/CertificateVerifier.h"
#include "Platform/SecureString.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;
struct ssl_ctx_st;
typedef struct ssl_st SSL;

/// Prepares one new TLS connection before its handshake. Immutable; any
/// thread.
class SecureSessionHandler {
 public:
  virtual ~SecureSessionHandler() = default;
  virtual void Handle(SSL* ssl) = 0;
};

/// Sets the connection's server-name indication to one fixed name.
class SNISetter : public SecureSessionHandler {
 public:
  explicit SNISetter(std::string serverName) : serverName_(std::move(serverName)) {}

  /// Does nothing for a null connection. When OpenSSL refuses the name,
  /// logs "Failed to configure the SSL SNI Hostname: " and the reason on the
  /// root logger at error and raises SystemException with the reason.
  void Handle(SSL* ssl) override;

 private:
  const std::string serverName_;
};

/// The hooks of a server context.
struct ServerCallbacks {
  /// Called during a server handshake with the name the client asked for
  /// (empty when it sent none): true continues, false ends the handshake
  /// with the alert unrecognized_name (112). May be empty: then the name is
  /// ignored. Runs on the handshaking thread.
  std::function<bool(const std::string&)> onServerName;
};

/// What a context factory is built from; a value, copied whole.
struct TLSConfiguration {
  /// Policy for the servers that client contexts connect to; its CA
  /// certificates are the client context's whole trust store.
  VerifierSettings clientVerification;
  /// Policy for the clients of server contexts, used when verifyClients is
  /// set; its CA certificates are then the server context's trust store.
  VerifierSettings serverVerification;
  /// Server contexts ask every client for a certificate and verify it.
  bool verifyClients = false;
  /// PEM text of the own private key; empty for none.
  SecureString privateKey;
  /// PEM text of the own certificate (for server contexts followed by its
  /// chain); empty for none.
  std::string certificate;
  /// Applied to every new client connection, in order.
  std::vector<std::shared_ptr<SecureSessionHandler>> sessionHandlers;
};

/// A TLS 1.2 context shared by the connections made with it; unchanged after
/// creation and used from several handshaking threads at once. Destroying it
/// frees the OpenSSL context, its verifier, its session handlers and its
/// server callbacks.
class TLSContext {
 public:
  enum class Role { kClient, kServer };

  /// A context of `role` (TLS 1.2 only, no compression) with `cipher_list`
  /// (empty keeps OpenSSL's default); installs the server-name hook when
  /// `server_callbacks` has one.
  TLSContext(Role role, std::vector<std::shared_ptr<SecureSessionHandler>> sessionHandlers,
             std::shared_ptr<ServerCallbacks> serverCallbacks, const std::string& cipherList);
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  ~TLSContext();

  /// The context for boost.asio streams.
  boost::asio::ssl::context& Context() const { return *context_; }
  ssl_ctx_st* NativeHandle() const;

  /// Runs each session handler (skipping empty ones) on a new connection
  /// before its handshake; a handler's exception propagates.
  void ApplySessionHandlers(SSL* ssl) const;

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::vector<std::shared_ptr<SecureSessionHandler>> sessionHandlers_;
  std::shared_ptr<ServerCallbacks> serverCallbacks_;
};

/// Makes TLS contexts.
class SecureContextFactory {
 public:
  virtual ~SecureContextFactory() = default;
  virtual std::shared_ptr<TLSContext> CreateClientCtx(const std::string& host) const = 0;
  virtual std::shared_ptr<TLSContext> CreateServerCtx(std::shared_ptr<ServerCallbacks> callbacks) const = 0;
};

/// The context factory of the system. Immutable: both operations may run on
/// any thread at once. A step that OpenSSL refuses raises
/// boost::system::system_error whose text begins with the step's name
/// ("add_certificate_authority", "use_certificate", "use_certificate_chain",
/// "use_private_key", "set_verify_callback").
class TLSContextFactory : public SecureContextFactory {
 public:
  explicit TLSContextFactory(TLSConfiguration configuration);

  /// A new client context: peer certificate required and judged by a new
  /// verifier named for `host`; presents the own certificate when both
  /// certificate and key are configured.
  std::shared_ptr<TLSContext> CreateClientCtx(const std::string& host) const override;

  /// A new server context with the own certificate chain and key, or null
  /// when either is not configured. Asks clients for certificates only when
  /// verifyClients is set.
  std::shared_ptr<TLSContext> CreateServerCtx(std::shared_ptr<ServerCallbacks> callbacks) const override;

 private:
  const TLSConfiguration configuration_;
};
