#include "ConfigManager/CaCertificatesSetting.h"

#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Crypto/Certificate.h"

namespace {

constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEnd = "-----END CERTIFICATE-----";

// The texts of the setting: the entries of a JSON array, else the one value.
std::vector<std::string> SettingTexts(const Poco::Util::AbstractConfiguration& configuration) {
  const std::string key = kCaCertificatesSetting;
  const std::string value = configuration.getRawString(key);
  if (!value.starts_with('[')) {
    return {value};
  }
  std::vector<std::string> texts;
  for (size_t i = 0;; ++i) {
    const std::string entry = key + "[" + std::to_string(i) + "]";
    if (!configuration.hasProperty(entry)) {
      break;
    }
    texts.push_back(configuration.getRawString(entry));
  }
  return texts;
}

// Every PEM certificate block of the text, each checked to be a certificate.
void AppendCertificates(const std::string& text, std::vector<std::string>& certificates) {
  size_t position = 0;
  while (true) {
    const size_t begin = text.find(kBegin, position);
    if (begin == std::string::npos) {
      return;
    }
    const size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) {
      ORVIK_THROW(InvalidArgumentException("Unterminated certificate in the setting"), kCaCertificatesSetting);
    }
    position = end + std::char_traits<char>::length(kEnd);
    std::string block = text.substr(begin, position - begin) + "\n";
    try {
      (void)Certificate::Read(block);
    } catch (const std::exception& error) {
      ORVIK_THROW(InvalidArgumentException("Invalid certificate in the setting"), kCaCertificatesSetting,
                  GetOriginalExceptionMessage(error));
    }
    certificates.push_back(std::move(block));
  }
}

}  // namespace

bool ApplyCaCertificatesSetting(const Poco::Util::AbstractConfiguration& configuration) {
  if (!configuration.hasProperty(kCaCertificatesSetting)) {
    return false;
  }
  std::vector<std::string> certificates;
  for (const std::string& text : SettingTexts(configuration)) {
    AppendCertificates(text, certificates);
  }
  if (certificates.empty()) {
    ORVIK_THROW(InvalidArgumentException("The setting holds no certificate"), kCaCertificatesSetting);
  }
  const size_t count = certificates.size();
  SetBuiltinCaCertificates(std::move(certificates));
  ORVIK_LOG_INFO(LoggingSystem::Instance(),
                 "Trusting " << count << " CA certificate(s) from " << kCaCertificatesSetting);
  return true;
}
