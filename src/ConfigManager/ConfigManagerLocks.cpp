// The cross-node key-range locks around changes of global settings and
// around the creation of the common configuration key.
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManager/Internal/RunThenRelease.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "MetaStore/Interface/SynchronizerControl.h"

namespace Config {

namespace {

constexpr MessagePriority kLockPriority = 5;
constexpr int64_t kLockWaitSeconds = 30;
constexpr int64_t kLockTimeoutSeconds = 120;
constexpr const char* kCommonConfigKeyEntry = "commonConfigKey";

// The node's ranges of the kinds a configuration change may write; Server
// and Hidden values are not locked.
std::vector<MutableBufferPair> ConfigRanges(NodeId node) {
  std::vector<MutableBufferPair> ranges;
  for (const auto kind : {SettingDefinition::Encryption::Client, SettingDefinition::Encryption::Common,
                          SettingDefinition::Encryption::None}) {
    ranges.push_back(ConfigKeyValueHelper::NodeRange(kind, node));
  }
  return ranges;
}

MutableBufferPair CommonKeyRange(const boost::uuids::uuid& kelsumUuid) {
  // The key without the version check of FileSystemConfig::MakeConfigKey:
  // the lock serves kelsums of every format version.
  Tuple key = MakeLegacyConfigKey(kelsumUuid, kCommonConfigKeyEntry);
  MutableBuffer start(key.GetRange());
  return MutableBufferPair(std::move(start), std::move(key.GetBuffer()));
}

KeyRangeLocking::LockParams LockRequest(NodeId owner, const std::vector<MutableBufferPair>& ranges) {
  KeyRangeLocking::LockParams params;
  for (const MutableBufferPair& range : ranges) {
    KeyRangeLocking::LockRangeParams lock;
    lock.owner = KeyRangeLocking::LockOwner::ForNode(owner);
    lock.lockType = KeyRangeLocking::LockType::Exclusive;
    lock.start = range.first;
    lock.end = range.second;
    params.ranges.push_back(std::move(lock));
  }
  params.waitTime = kLockWaitSeconds;
  params.timeout = kLockTimeoutSeconds;
  return params;
}

std::vector<KeyRangeLocking::UnlockRangeParams> UnlockRequest(NodeId owner,
                                                              const std::vector<MutableBufferPair>& ranges) {
  std::vector<KeyRangeLocking::UnlockRangeParams> unlocks;
  for (const MutableBufferPair& range : ranges) {
    unlocks.push_back(
        KeyRangeLocking::UnlockRangeParams{KeyRangeLocking::LockOwner::ForNode(owner), range.first, range.second});
  }
  return unlocks;
}

}  // namespace

void ConfigManager::LockConfig(NodeId node) const {
  if (node != 0 || keyRangeLocking_ == nullptr) {
    return;
  }
  if (globalConfigLockHolds_ > 0) {
    ++globalConfigLockHolds_;
    return;
  }
  const KeyRangeLocking::LockResult result =
      AwaitAt(kLockPriority, keyRangeLocking_, &KeyRangeLocking::KeyRangeLockingBase::Lock,
              LockRequest(nodeId_, ConfigRanges(node)));
  if (!result.granted) {
    ORVIK_THROW(LockingException("Failed to lock the config range!"));
  }
  ++globalConfigLockHolds_;
}

void ConfigManager::UnlockConfig(NodeId node) const {
  if (node != 0 || keyRangeLocking_ == nullptr) {
    return;
  }
  if (globalConfigLockHolds_ > 1) {
    --globalConfigLockHolds_;
    return;
  }
  globalConfigLockHolds_ = 0;
  AwaitAt(kLockPriority, keyRangeLocking_, &KeyRangeLocking::KeyRangeLockingBase::UnlockRanges,
          UnlockRequest(nodeId_, ConfigRanges(node)));
}

void ConfigManager::LockCommonConfigKey() const {
  if (keyRangeLocking_ == nullptr) {
    return;
  }
  const KeyRangeLocking::LockResult result =
      AwaitAt(kLockPriority, keyRangeLocking_, &KeyRangeLocking::KeyRangeLockingBase::Lock,
              LockRequest(nodeId_, {CommonKeyRange(kelsumUuid_)}));
  if (!result.granted) {
    ORVIK_THROW(LockingException("Failed to lock the common config key!"));
  }
  // The caller's release guard starts only once this returns: a failed
  // synchronisation must release the lock it was granted here.
  std::exception_ptr failure;
  try {
    Await(synchronizer_, &SynchronizerControl::Synchronize);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ConfigManagerInternal::RunThenRelease(
        logger_, [&failure] { std::rethrow_exception(failure); }, [this] { UnlockCommonConfigKey(); });
  }
}

void ConfigManager::UnlockCommonConfigKey() const {
  if (keyRangeLocking_ == nullptr) {
    return;
  }
  AwaitAt(kLockPriority, keyRangeLocking_, &KeyRangeLocking::KeyRangeLockingBase::UnlockRanges,
          UnlockRequest(nodeId_, {CommonKeyRange(kelsumUuid_)}));
}

}  // namespace Config
