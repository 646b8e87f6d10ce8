// The kelsum's file-system configuration: named parameters kept in the
// metadata store under keys of their own, which kelsums of the oldest format
// use for all of their file-system settings. The legacy settings helper
// reads and writes settings through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/Fwd.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"

class BasicTypesKvHelperBase;
class TupleKeyStore;

/// The key of the parameter `name` of a kelsum: (u8 1, the kelsum's 16-byte
/// identifier, the name as a string). No check of the name.
Tuple MakeLegacyConfigKey(const boost::uuids::uuid& kelsumUuid, const std::string& name);

/// Used by one owner actor at a time, on its turns; no lock. Every call goes
/// to the metadata-store actor: awaited when the caller runs inside a
/// resumable actor, blocking otherwise. Store failures pass to the caller.
class FileSystemConfig : public Logger {
 public:
  /// The value codec follows the key-stack version; an unknown one is first
  /// resolved from the process's kelsum context (which throws while no
  /// kelsum is linked).
  FileSystemConfig(const boost::uuids::uuid& kelsumUuid, ActorRef metaStore, KeyStackVersion keyStackVersion);
  virtual ~FileSystemConfig();

  FileSystemConfig(const FileSystemConfig&) = delete;
  FileSystemConfig& operator=(const FileSystemConfig&) = delete;

  /// The key of a value. Only the key stack of kelsums older than version 4
  /// keeps such values: for any other key-stack version (the unknown one
  /// too) every name throws InvalidArgumentException (the name, with "Legacy
  /// kelsum configuration settings not allowed after kelsum version V4!").
  Tuple MakeConfigKey(const std::string& name) const;

  /// Reads a value; false (and `value` untouched) when it is not stored.
  bool GetValue(const std::string& name, std::string* value) const;
  bool GetValue(const std::string& name, uint64_t* value) const;

  /// Writes the values (in name order) and deletes the names (in list order)
  /// in one committed batch; a refused name writes nothing.
  void SetValues(const std::map<std::string, std::string>& values, const std::vector<std::string>& deletions);
  void SetValues(const std::map<std::string, uint64_t>& values, const std::vector<std::string>& deletions);

 private:
  template <typename Value>
  bool Read(const std::string& name, Value* value) const;
  template <typename Value>
  void Write(const std::map<std::string, Value>& values, const std::vector<std::string>& deletions);

  // Set in the constructor, then read-only. The codec goes before the store.
  const boost::uuids::uuid kelsumUuid_;
  const KeyStackVersion keyStackVersion_;
  const std::unique_ptr<TupleKeyStore> store_;
  const std::unique_ptr<BasicTypesKvHelperBase> codec_;
};
