/*
 * Decides for each key of a settings map which rule applies, tries the value against it, and
 * throws on the first one refused. The process's own keys are looked up in a fixed table, other
 * keys in the setting definitions, and those found in neither become warnings unless they start
 * with "logger.". The comparison of the two cache sizes comes last, because it parses a value that
 * the loop must already have accepted.
 */
#include "Python/Internal/DaemonSettings.h"

#include <Poco/NumberParser.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "Common/Logging/LogLevel.h"
#include "Common/Proxy/Utils.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/Settings/Setting.h"
#include "Python/ExceptionTranslation.h"

namespace PythonModule::Internal {

namespace {

// How the process reads a key: the same parser decides here.
enum class Rule : uint8_t { Text, Flag, Number16, LogLevel, LoopbackEndpoint };

// One row of the table below: the key as the program must spell it, and the rule CheckProcessValue
// applies to its value. A new key needs only a row, while a new rule also needs a case in that
// switch.
struct ProcessKey {
  const char* key;
  Rule rule;
};

// The keys the daemon, the client and the module read from the process's
// configuration (the README's table and the few a test or a tool sets).
constexpr ProcessKey kProcessKeys[] = {
    {"configPath", Rule::Text},
    {"rootPath", Rule::Text},
    {"webservice.url", Rule::Text},
    {"tlsCaCertificates", Rule::Text},
    {"workspaceTokenKey", Rule::Text},
    {"restEndpoint", Rule::LoopbackEndpoint},
    {"restSecret", Rule::Text},
    {"portFinderEndpoint", Rule::Text},
    {"logLevel", Rule::LogLevel},
    {"logFormat", Rule::Text},
    {"memfs", Rule::Flag},
    {"proxy", Rule::Text},
    {"ephemeral", Rule::Flag},
    {"debug", Rule::Flag},
    {"resetLocalFs", Rule::Flag},
    {"instanceId", Rule::Number16},
    {"version", Rule::Number16},
    {"mountPoint", Rule::Text},
};

// The size of the data cache in MB, within the bounds of the data cache's
// own "Size" setting, whose full name a program may give as well.
constexpr char kCacheSizeKey[] = "fs.cache.size";
constexpr char kDataCacheSizeKey[] = "DataCache.Size";
// 10 * 1024 * 1024 MiB, which is 10 TiB. The refusal text in CheckDaemonSettings spells the same
// number out, so the two must change together.
constexpr unsigned kMaxCacheSizeMiB = 10485760;

// Compares the whole key with case: "loglevel" does not match "logLevel" and goes on to the later
// checks. The pointer refers to the constant table, so it stays valid; null means the key is not
// in it.
const ProcessKey* FindProcessKey(const std::string& key) {
  for (const ProcessKey& known : kProcessKeys) {
    if (key == known.key) {
      return &known;
    }
  }
  return nullptr;
}

// Never returns, so a caller may go on after it as if the value had passed.
[[noreturn]] void Refuse(const std::string& key, const std::string& value, const std::string& expected) {
  throw std::invalid_argument("Invalid value for setting \"" + key + "\": \"" + value + "\" (" + expected + ")");
}

void CheckProcessValue(const ProcessKey& known, const std::string& value) {
  switch (known.rule) {
    case Rule::Text:
      return;
    case Rule::Flag: {
      bool flag = false;
      if (!Poco::NumberParser::tryParseBool(value, flag)) {
        Refuse(known.key, value, "one of \"true\", \"false\", \"yes\", \"no\", \"on\", \"off\", \"1\", \"0\"");
      }
      return;
    }
    case Rule::Number16: {
      unsigned number = 0;
      // The parser takes any unsigned number, so the range needs its own test: 65535 passes, while
      // 65536 parses and is still refused.
      if (!Poco::NumberParser::tryParseUnsigned(value, number) || number > UINT16_MAX) {
        Refuse(known.key, value, "a whole number from 0 to 65535");
      }
      return;
    }
    case Rule::LoopbackEndpoint: {
      // As the start parses it; the REST service binds loopback only.
      bool loopback = false;
      // A text that does not parse leaves the flag false, so it gets the same refusal as a
      // well-formed address that is not loopback.
      try {
        loopback = ParseIpPort(value, 0).address().is_loopback();
      } catch (const std::exception&) {
      }
      if (!loopback) {
        Refuse(known.key, value, "a loopback address (127.0.0.1, [::1]), optionally with \":port\"");
      }
      return;
    }
    case Rule::LogLevel:
      // Lowered first, so "Warning" is judged as "warning"; a negative level means the name is
      // unknown.
      if (LogLevelFromName(Utf8ToLower(value)) < 0) {
        Refuse(known.key, value,
               "one of \"disabled\", \"fatal\", \"critical\", \"error\", \"warning\", \"notice\", \"info\", "
               "\"debug\", \"trace\"");
      }
      return;
  }
}

void CheckDefinedValue(const std::string& key, const Config::SettingDefinition& definition,
                       const std::string& value) {
  try {
    // The setting is built only to see whether parsing or creation throws; the result is dropped
    // and nothing is stored.
    static_cast<void>(definition.CreateSetting(definition.ParseInput(value, "Parsing init parameter")));
  } catch (const std::exception& e) {
    // The definition's own description of its type tells the program what to give, so it goes
    // before the exception's text, which serves only when there is no description.
    Refuse(key, value,
           definition.typeDescription.empty() ? std::string(GetExceptionText(e)) : definition.typeDescription);
  }
}

// Both sizes given, and not the same: the data cache's own setting is the
// one the link leaves in force, so the program hears that the other is not.
std::vector<std::string> CacheSizeWarning(const std::map<std::string, std::string>& settings,
                                          const Config::ConfigSettingsBuilder& definitions) {
  const auto module = settings.find(kCacheSizeKey);
  const auto node = settings.find(kDataCacheSizeKey);
  if (module == settings.end() || node == settings.end() || !definitions.HasDefinition(kDataCacheSizeKey)) {
    return {};
  }
  const Config::SettingDefinition& definition = definitions.GetDefinition(kDataCacheSizeKey);
  // Parsed by the definition rather than compared as text, since its input form may differ from
  // the plain number of MB that the other key takes. An exception here would leave without the key
  // and value that Refuse adds, which is why CheckDefinedValue has to run first.
  const uint32_t nodeMiB =
      definition.CreateSetting(definition.ParseInput(node->second, "Parsing init parameter")).GetUInt32();
  if (std::to_string(nodeMiB) == module->second) {
    return {};
  }
  return {"Both \"" + std::string(kCacheSizeKey) + "\" (" + module->second + " MB) and \"" + kDataCacheSizeKey +
          "\" (" + std::to_string(nodeMiB) + " MiB) are given: the data cache takes \"" + kDataCacheSizeKey +
          "\", the cache's own setting, which names its unit"};
}

}  // namespace

std::vector<std::string> CheckDaemonSettings(const std::map<std::string, std::string>& settings,
                                             const Config::ConfigSettingsBuilder& definitions) {
  std::vector<std::string> warnings;
  // The map iterates in key order, so with several bad values the smallest key is the one
  // reported: "fs.cache.size" before "logLevel". A refusal also discards the warnings gathered so
  // far.
  for (const auto& [key, value] : settings) {
    if (const ProcessKey* known = FindProcessKey(key)) {
      CheckProcessValue(*known, value);
    } else if (key == kCacheSizeKey) {
      unsigned size = 0;
      if (!Poco::NumberParser::tryParseUnsigned(value, size) || size == 0 || size > kMaxCacheSizeMiB) {
        Refuse(key, value, "a whole number of MB from 1 to 10485760 (10 TiB)");
      }
    } else if (definitions.HasDefinition(key)) {
      // The order of the branches matters: a key in the process table is judged by that table's
      // rule even if a definition has the same name.
      CheckDefinedValue(key, definitions.GetDefinition(key), value);
    } else if (key.rfind("logger.", 0) != 0) {
      warnings.push_back("Unknown setting \"" + key + "\": nothing reads it");
    }
  }
  for (std::string& warning : CacheSizeWarning(settings, definitions)) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

}  // namespace PythonModule::Internal
