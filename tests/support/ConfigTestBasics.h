// The names, settings and texts the configuration tests share: the setting
// definitions the manager tests work with, a kelsum id, an ordered log of
// what test actors did and texts of setting lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/ConfigManager.h"

namespace config_test {

using Config::Setting;
using Config::SettingDefinition;
using Config::SettingList;
using Encryption = SettingDefinition::Encryption;
using Edit = SettingDefinition::Edit;
using Scope = ConfigManagerBase::GetSettingScope;

/// What the test actors did, in order; written from actor threads.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  /// The events that start with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const std::string& event : Events()) {
      if (event.starts_with(prefix)) {
        matching.push_back(event);
      }
    }
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

inline std::string Text(const SettingList& settings) {
  std::ostringstream text;
  text << settings;
  return text.str();
}

/// Lines of `lines` that contain `part`.
inline std::vector<std::string> Containing(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&](const std::string& line) { return line.find(part) != std::string::npos; });
  return found;
}

inline SettingDefinition Definition(const std::string& target, const std::string& name,
                                    const TupleElement& defaultValue, Encryption encryption, uint8_t localityFlags,
                                    Edit edit = Edit::Yes, Config::SettingValidator validator = {}) {
  return SettingDefinition(target, name, defaultValue, SettingDefinition::Effect::Immediate, edit, 0, encryption,
                           localityFlags, "Help of " + name, "Values of " + name, std::move(validator), {}, {});
}

constexpr uint8_t kBoth = SettingDefinition::kLocal | SettingDefinition::kGlobal;

/// The settings the manager tests work with.
inline Config::SettingDefinitionList TestDefinitions() {
  return {
      Definition("DataCache", "Size", TupleElement(uint32_t{100}), Encryption::None, kBoth, Edit::Yes,
                 [](const TupleElement& value) { return value.GetUInt32() <= 1000; }),
      Definition("DataCache", "Mode", TupleElement(std::string("auto")), Encryption::None, kBoth),
      Definition("System", "LogLevel", TupleElement(std::string("info")), Encryption::None, kBoth),
      Definition("Net", "Password", TupleElement(std::string()), Encryption::Common, kBoth),
      Definition("Net", "Token", TupleElement(std::string()), Encryption::Hidden, SettingDefinition::kGlobal),
      Definition("Net", "UserSecret", TupleElement(std::string()), Encryption::Client, kBoth),
      Definition("Net", "HubLimit", TupleElement(uint64_t{0}), Encryption::None, kBoth, Edit::HubOnly),
      Definition("Net", "LocalOnly", TupleElement(uint32_t{1}), Encryption::None, SettingDefinition::kLocal),
      Definition("Net", "GlobalOnly", TupleElement(uint32_t{2}), Encryption::None, SettingDefinition::kGlobal),
      Definition("Net", "Fixed", TupleElement(std::string("f")), Encryption::None, kBoth, Edit::No),
      Definition("KelsumConfig", "dataLimit", TupleElement(uint64_t{0}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "virtualAddressing", TupleElement(uint32_t{0}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "secretKey", TupleElement(std::string()), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "storageClass", TupleElement(std::string("STANDARD")), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "blockSize", TupleElement(uint32_t{64}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumInit", "kelsumVersion", TupleElement(uint32_t{7}), Encryption::None, kBoth),
      Definition("KelsumInit", "encryptionMode", TupleElement(std::string("none")), Encryption::None, kBoth),
  };
}

inline boost::uuids::uuid TestKelsumUuid() {
  boost::uuids::uuid uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) {
    uuid.data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return uuid;
}

}  // namespace config_test
