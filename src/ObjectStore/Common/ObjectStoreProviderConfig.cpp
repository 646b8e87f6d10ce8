#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/Settings/Setting.h"

namespace {

constexpr size_t kMaxBucketName = 63;
constexpr const char* kMarkerName = ".orvik_00000000-0000-0000-0000-000000000000";

enum class CredentialForm { Client, Server };

const Config::Setting* Find(const std::vector<Config::Setting>& settings, const std::string& name) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == name) {
      return &setting;
    }
  }
  return nullptr;
}

void AddTextParameter(ObjectStoreConnectionParams& params, const std::vector<Config::Setting>& settings,
                      const std::string& name) {
  if (const Config::Setting* setting = Find(settings, name)) {
    params.emplace_back(name, setting->GetValueString());
  }
}

void AddFlagParameter(ObjectStoreConnectionParams& params, const std::vector<Config::Setting>& settings,
                      const std::string& name) {
  if (const Config::Setting* setting = Find(settings, name); setting != nullptr && setting->GetBool()) {
    params.emplace_back(name, "");
  }
}

void AddCredentialParameters(ObjectStoreConnectionParams& params, const std::vector<Config::Setting>& settings,
                             CredentialForm form) {
  if (form == CredentialForm::Client) {
    AddTextParameter(params, settings, "accessKeyId");
    AddTextParameter(params, settings, "secretKey");
  } else {
    AddTextParameter(params, settings, "serverAccessKeyId");
    AddTextParameter(params, settings, "serverSecretKey");
  }
}

ObjectStoreConnectionParams BuildConnectionParams(const std::vector<Config::Setting>& settings,
                                                  CredentialForm form) {
  ObjectStoreConnectionParams params;
  AddCredentialParameters(params, settings, form);
  AddTextParameter(params, settings, "provider");
  AddFlagParameter(params, settings, "locationConstraint");
  AddFlagParameter(params, settings, "virtualAddressing");
  for (const char* name : {"region", "endpoint", "bucketName", "objectPrefix"}) {
    AddTextParameter(params, settings, name);
  }
  return params;
}

std::pair<std::string, std::string> Credentials(const std::vector<Config::Setting>& settings, CredentialForm form) {
  ObjectStoreConnectionParams params;
  AddCredentialParameters(params, settings, form);
  std::pair<std::string, std::string> result;
  for (const auto& [name, value] : params) {
    if (name == "accessKeyId" || name == "serverAccessKeyId") {
      result.first = value;
    } else {
      result.second = value;
    }
  }
  return result;
}

std::string SanitizeBucketNamePart(const std::string& text) {
  std::string out;
  if (text.empty()) {
    return out;
  }
  for (const char ch : Utf8ToLower(text)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  if (!out.empty() && out.back() == '-') {
    out.pop_back();
  }
  return out;
}

}  // namespace

ObjectStoreConnectionParams GetClientConnectionParams(const std::vector<Config::Setting>& settings) {
  return BuildConnectionParams(settings, CredentialForm::Client);
}

std::pair<std::string, std::string> GetClientCredentials(const std::vector<Config::Setting>& settings) {
  return Credentials(settings, CredentialForm::Client);
}

std::pair<std::string, std::string> GetServerCredentials(const std::vector<Config::Setting>& settings) {
  return Credentials(settings, CredentialForm::Server);
}

ObjectStoreProviderConfig::ObjectStoreProviderConfig(const ObjectStoreConnectionParams& params) : proxy("", "") {
  for (const auto& [name, value] : params) {
    if (name == "accessKeyId" || name == "serverAccessKeyId") {
      accessKeyId = value;
    } else if (name == "secretKey" || name == "serverSecretKey") {
      secretKey = value;
    } else if (name == "provider") {
      provider = value;
    } else if (name == "region") {
      region = value;
    } else if (name == "endpoint") {
      endpoint = value;
    } else if (name == "locationConstraint") {
      locationConstraint = true;
    } else if (name == "virtualAddressing") {
      virtualAddressing = true;
    } else if (name == "protocol") {
      useHttps = value != "http";
    } else if (name == "proxy") {
      proxy = TcpProxyConfig(value, "");
    }
  }
}

std::string BucketNameHelper::ConstructBucketName(std::string prefix, std::string kelsumId) {
  const std::string id = SanitizeBucketNamePart(kelsumId);
  if (id.size() > kMaxBucketName) {
    ORVIK_THROW(InvalidArgumentException("Kelsum id is too long to for a bucket name"));
  }
  if (id.size() >= kMaxBucketName - 1) {
    return id;
  }
  std::string head = SanitizeBucketNamePart(prefix);
  if (head.empty()) {
    if (id.size() < 3) {
      ORVIK_THROW(InvalidArgumentException("Not enough information to create bucket name"));
    }
    return id;
  }
  if (head.size() + id.size() > kMaxBucketName) {
    head.resize(kMaxBucketName - id.size());
  }
  if (!id.empty()) {
    if (head.size() + id.size() == kMaxBucketName) {
      head.back() = '-';
    } else {
      head.push_back('-');
    }
  }
  if (head.size() + id.size() > kMaxBucketName) {
    ORVIK_THROW(AssertionFailedException("Constructed invalid bucket name"));
  }
  std::string name = head + id;
  if (name.size() < 3) {
    ORVIK_THROW(InvalidArgumentException("Not enough information to create bucket name"));
  }
  return name;
}

std::string MakeBucketMarkerKey(const std::string& objectPrefix) {
  return objectPrefix.empty() ? std::string(kMarkerName) : objectPrefix + "/" + kMarkerName;
}
