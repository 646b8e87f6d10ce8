// The crypto store stage: encrypts the blocks of file data on their way down
// and decrypts them on their way up, each block by itself with AES-256-GCM
// under the request's key and a fresh 12-byte vector. The vector and the tag
// ride in the block's attribute map ("iv", "tag"); the cipher text replaces
// the data at the same length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"
#include "BlockStore/Pipeline/Common/ParallelBlockWork.h"
#include "ConfigManager/Configurable.h"
#include "Crypto/AESCipher.h"

class IVGenerator;

namespace BlockStore {

struct CryptoPerformance {
  uint64_t totalBytesEncrypted = 0;
  uint64_t totalBytesDecrypted = 0;
  uint32_t concurrentEncrypts = 0;
  uint32_t concurrentDecrypts = 0;
  uint64_t totalDecryptFailures = 0;
};

class CryptoStoreControl {
 public:
  virtual ~CryptoStoreControl() = default;
  virtual CryptoPerformance GetPerformance() const = 0;
};

/// The actor "CryptoStore". Everything runs on the actor's turns except the
/// work on blocks at or above the destage threshold, which runs on the
/// worker pool and touches only its block, its own copy of the key, the
/// shared cipher, the vector generator and the two atomic decryption flags.
class CryptoStore : public CallableActor<BlockStoreBase, CryptoStoreControl, Config::Configurable> {
 public:
  enum class CryptoOp { Encrypt = 0, Decrypt = 1 };

  /// Read by worker tasks while the stage may change them.
  struct DecryptSettings {
    std::atomic<bool> bitFlipCorrection{false};
    std::atomic<bool> ignoreDecryptionErrors{false};
  };

  static constexpr const char* kIvAttribute = "iv";
  static constexpr const char* kTagAttribute = "tag";

  /// `invalidationTarget` (may be empty): the data cache, told to drop a
  /// block that fails to decrypt.
  CryptoStore(std::shared_ptr<IVGenerator> ivGenerator, ActorRef downstream, ActorRef invalidationTarget);
  ~CryptoStore() override;

  // -- BlockStoreBase -----------------------------------------------------------
  void Put(PutRequest* request) override;
  std::vector<Block> Get(GetRequest* request) override;
  void Truncate(TruncateRequest* request) override;
  void Delete(const FileId& id) override;
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  // -- CryptoStoreControl -------------------------------------------------------
  CryptoPerformance GetPerformance() const override;

  // -- Config::Configurable -----------------------------------------------------
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // -- Actor ----------------------------------------------------------------------
  /// Registers with "ClientConfigManager" under the actor's name and applies
  /// the settings it answers.
  void OnStart() override;
  /// Waits until no worker task is in flight, then stops.
  void OnStop() override;

  /// Encrypts the block's data under the key and vector into a new buffer
  /// and records "iv" and "tag"; other attributes stay. Any thread.
  static void EncryptBlockInternal(const AESCipher* cipher, const std::string& iv, const SecureString& key,
                                   Block* block);
  /// Decrypts an encrypted block in place; "iv" and "tag" stay in its map.
  /// A block that carries neither is refused unless `plainContent` (the
  /// request's kPlainContent) says the file's content is plain by nature:
  /// under a key every stored block is encrypted, and one stripped of both
  /// would otherwise pass unauthenticated. Returns whether it decrypted. Any
  /// thread.
  static bool DecryptBlockInternal(const AESCipher* cipher, const SecureString& key, Block* block,
                                   const DecryptSettings& settings, bool plainContent = false);
  /// Tries every single-bit change of the cipher text until one decrypts;
  /// the changed bit stays changed on success.
  static bool TryResolveBitflip(const AESCipher* cipher, BasicMutableBuffer* cipherText, BasicMutableBuffer* output,
                                const SecureString& key, const std::string& iv, const std::string& tag);

 private:
  void EncryptRequest(PutRequest* request);
  // The block that failed to decrypt, and the data cache's drop of it
  // (none without a cache).
  struct DecryptFailure {
    uint32_t block = 0;
    std::shared_ptr<Future<void>> invalidation;
  };

  std::vector<Block> GetFromBelow(GetRequest* request);
  void DecryptBlocks(const GetRequest* request, std::vector<Block>* blocks, DecryptFailure* failure);

  void SetConcurrency(uint32_t concurrency);
  void SetDestageThreshold(uint32_t threshold);
  void SetBitFlipCorrection(bool enabled);
  void SetIgnoreDecryptionErrors(bool enabled);

  // Owner actor only, except what the comments name.
  CryptoPerformance performance_;
  // Generate is safe from any thread.
  std::shared_ptr<IVGenerator> ivGenerator_;
  ActorRef downstream_;
  ActorRef invalidationTarget_;
  // Shared read-only by every task.
  const AESCipher cipher_;
  ParallelBlockWork parallel_;
  // Read by worker tasks.
  DecryptSettings decryptSettings_;
};

}  // namespace BlockStore
