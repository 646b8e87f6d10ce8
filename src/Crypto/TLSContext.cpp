#include "Crypto/TLSContext.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace {

namespace ssl = boost::asio::ssl;

constexpr const char* kCipherList = "DEFAULT:!RC4:!RC2:!3DES:!DES:!IDEA";
constexpr const char* kVerifierLogger = "SSLVerify";
constexpr const char* kIncomingPeer = "<incoming connection>";

int ServerNameCallback(SSL* ssl, int* alert, void* arg) {
  const auto* callbacks = static_cast<const ServerCallbacks*>(arg);
  const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  bool accepted = false;
  try {
    accepted = callbacks->onServerName(requested == nullptr ? std::string() : std::string(requested));
  } catch (...) {
    // Nothing may unwind into OpenSSL's handshake.
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (!accepted) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

void InstallVerifier(ssl::context& context, const std::string& peerName, const VerifierSettings& settings) {
  context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // Held by the callback object, which the context owns: the verifier lives
  // exactly as long as the context.
  auto verifier = std::make_shared<CertificateVerifier>(kVerifierLogger, peerName, settings);
  context.set_verify_callback([verifier](bool preverified, ssl::verify_context& verifyContext) {
    return verifier->Verify(verifyContext.native_handle(), preverified);
  });
}

void AddTrustedCertificates(ssl::context& context, const std::vector<std::string>& certificates) {
  for (const std::string& pem : certificates) {
    context.add_certificate_authority(boost::asio::buffer(pem));
  }
}

}  // namespace

// ---- SNISetter ---------------------------------------------------------------

void SNISetter::Handle(SSL* ssl) {
  if (ssl == nullptr) {
    return;
  }
  if (SSL_set_tlsext_host_name(ssl, serverName_.c_str()) == 1) {
    return;
  }
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  const std::string reason =
      boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category()).message();
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Failed to configure the SSL SNI Hostname: " << reason);
  ORVIK_THROW(SystemException(reason));
}

// ---- TLSContext --------------------------------------------------------------

TLSContext::TLSContext(Role role, std::vector<std::shared_ptr<SecureSessionHandler>> sessionHandlers,
                       std::shared_ptr<ServerCallbacks> serverCallbacks, const std::string& cipherList)
    : context_(std::make_unique<ssl::context>(role == Role::kClient ? ssl::context::tlsv12_client
                                                                    : ssl::context::tlsv12_server)),
      sessionHandlers_(std::move(sessionHandlers)),
      serverCallbacks_(std::move(serverCallbacks)) {
  SSL_CTX* handle = context_->native_handle();
  SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION);
  if (serverCallbacks_ && serverCallbacks_->onServerName) {
    SSL_CTX_set_tlsext_servername_callback(handle, ServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(handle, serverCallbacks_.get());
  }
  if (!cipherList.empty()) {
    // A list OpenSSL cannot use keeps its default; that is not an error here.
    if (SSL_CTX_set_cipher_list(handle, cipherList.c_str()) != 1) {
      ERR_clear_error();
    }
  }
}

TLSContext::~TLSContext() = default;

ssl_ctx_st* TLSContext::NativeHandle() const { return context_->native_handle(); }

void TLSContext::ApplySessionHandlers(SSL* ssl) const {
  for (const std::shared_ptr<SecureSessionHandler>& handler : sessionHandlers_) {
    if (handler) {
      handler->Handle(ssl);
    }
  }
}

// ---- TLSContextFactory -------------------------------------------------------

TLSContextFactory::TLSContextFactory(TLSConfiguration configuration) : configuration_(std::move(configuration)) {}

std::shared_ptr<TLSContext> TLSContextFactory::CreateClientCtx(const std::string& host) const {
  auto context =
      std::make_shared<TLSContext>(TLSContext::Role::kClient, configuration_.sessionHandlers, nullptr, kCipherList);
  ssl::context& asioContext = context->Context();
  AddTrustedCertificates(asioContext, configuration_.clientVerification.caCertificates);
  InstallVerifier(asioContext, host, configuration_.clientVerification);
  if (!configuration_.certificate.empty() && !configuration_.privateKey.empty()) {
    asioContext.use_certificate(boost::asio::buffer(configuration_.certificate), ssl::context::pem);
    asioContext.use_private_key(
        boost::asio::buffer(configuration_.privateKey.data(), configuration_.privateKey.size()), ssl::context::pem);
  }
  return context;
}

std::shared_ptr<TLSContext> TLSContextFactory::CreateServerCtx(std::shared_ptr<ServerCallbacks> callbacks) const {
  if (configuration_.certificate.empty() || configuration_.privateKey.empty()) {
    return nullptr;
  }
  auto context =
      std::make_shared<TLSContext>(TLSContext::Role::kServer, std::vector<std::shared_ptr<SecureSessionHandler>>(),
                                   std::move(callbacks), kCipherList);
  ssl::context& asioContext = context->Context();
  asioContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
  if (configuration_.verifyClients) {
    // Without the configured CAs in its store, a server would fail every
    // client certificate's chain as soon as any CA is configured.
    AddTrustedCertificates(asioContext, configuration_.serverVerification.caCertificates);
    InstallVerifier(asioContext, kIncomingPeer, configuration_.serverVerification);
  } else {
    asioContext.set_verify_mode(ssl::verify_none);
  }
  asioContext.use_certificate_chain(boost::asio::buffer(configuration_.certificate));
  asioContext.use_private_key(
      boost::asio::buffer(configuration_.privateKey.data(), configuration_.privateKey.size()), ssl::context::pem);
  return context;
}
