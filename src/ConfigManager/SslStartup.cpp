#include "ConfigManager/SslStartup.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>

#include "Common/Logging/LoggingSystem.h"

namespace {

std::once_flag& StartupFlag() {
  static std::once_flag flag;
  return flag;
}

std::string NoneIfEmpty(const std::string& path) { return path.empty() ? "none" : path; }

void StartSsl() {
  const Logger& log = LoggingSystem::Instance();
  ORVIK_LOG_INFO(log, "Initializing SSL");
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_RELAXED, 9, true,
                             "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
  ConfigureCALocations(context->sslContext());
  Poco::Net::SSLManager::instance().initializeClient(nullptr, nullptr, context);
}

}  // namespace

void InitializeSSL() { std::call_once(StartupFlag(), StartSsl); }

std::string FindExistingPath(const std::vector<const char*>& candidates) {
  for (const char* candidate : candidates) {
    if (candidate != nullptr && std::filesystem::exists(std::filesystem::path(candidate))) {
      return candidate;
    }
  }
  return "";
}

void ConfigureCALocations(SSL_CTX* context) {
  const std::string caFile = FindExistingPath({
      std::getenv(X509_get_default_cert_file_env()),
      X509_get_default_cert_file(),
      "/etc/ssl/cert.pem",
      "/etc/pki/tls/cert.pem",
      "/usr/lib/ssl/cert.pem",
  });
  const std::string caDirectory = FindExistingPath({
      std::getenv(X509_get_default_cert_dir_env()),
      X509_get_default_cert_dir(),
      "/etc/ssl/certs",
      "/etc/pki/tls/certs",
      "/usr/lib/ssl/certs",
  });
  const Logger& log = LoggingSystem::Instance();
  ORVIK_LOG_INFO(log, "SSL is using path for CA certificates: " << NoneIfEmpty(caDirectory)
                                                                << " and CA file: " << NoneIfEmpty(caFile));
  if (SSL_CTX_load_verify_locations(context, caFile.empty() ? nullptr : caFile.c_str(),
                                    caDirectory.empty() ? nullptr : caDirectory.c_str()) != 1) {
    ORVIK_LOG_WARNING(log, "SSL configuration failed. It's possible tls handshake might fail");
  }
}
