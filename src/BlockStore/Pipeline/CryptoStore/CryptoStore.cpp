#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Crypto/IVGenerator.h"
#include "DevSupport/DebugPointManager.h"
#include "Platform/SecureString.h"

namespace BlockStore {

namespace {

constexpr const char* kConfigManagerName = "ClientConfigManager";

// The k-th firing of "InjectBitFlip" inverts bit k mod 8 of byte k div 8.
void InjectBitFlips(BasicMutableBuffer* buffer) {
  for (uint64_t k = 0; ORVIK_DEBUG_CONDITION("InjectBitFlip"); ++k) {
    if (8 * k < buffer->Size()) {
      buffer->Data()[k / 8] = static_cast<char>(buffer->Data()[k / 8] ^ (1 << (k % 8)));
    }
  }
}

}  // namespace

CryptoStore::CryptoStore(std::shared_ptr<IVGenerator> ivGenerator, ActorRef downstream, ActorRef invalidationTarget)
    : ivGenerator_(std::move(ivGenerator)),
      downstream_(std::move(downstream)),
      invalidationTarget_(std::move(invalidationTarget)),
      parallel_(this) {}

CryptoStore::~CryptoStore() = default;

// -- BlockStoreBase -------------------------------------------------------------

void CryptoStore::Put(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  EncryptRequest(request);
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Put, request);
}

std::vector<Block> CryptoStore::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // A block that fails to decrypt is dropped from the data cache, which
  // may hold a damaged copy of it, and the read is made again: the block
  // then comes from object storage. Once per block: one damaged there too
  // fails the read.
  std::vector<uint32_t> refetched;
  for (;;) {
    std::vector<Block> blocks = GetFromBelow(request);
    DecryptFailure failure;
    try {
      DecryptBlocks(request, &blocks, &failure);
      return blocks;
    } catch (const ExceptionWrapper<CryptoException>& e) {
      const bool again = failure.invalidation != nullptr &&
                         std::find(refetched.begin(), refetched.end(), failure.block) == refetched.end();
      if (!again) {
        ORVIK_LOG_ERROR(GetHost()->GetLogger(), "Decrypt failed: " << e.GetDetailedMessage());
        // Wrapped again with the request's place: the extra values the
        // failure carried come along.
        ORVIK_THROW(static_cast<const CryptoException&>(e), request->id.objectId.ToString(), request->interval.first,
                    request->interval.end);
      }
      ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Block " << failure.block << " of "
                                                         << request->id.objectId.ToString()
                                                         << " failed to decrypt and is read again from below the "
                                                            "data cache: "
                                                         << e.GetDetailedMessage());
      refetched.push_back(failure.block);
    }
    // Outside the handler: a call parked inside one loses its exception when
    // it resumes on another thread.
    failure.invalidation->Get(*this);
  }
}

std::vector<Block> CryptoStore::GetFromBelow(GetRequest* request) {
  // AwaitCall in two halves, so that the point below lies between the send
  // and the park.
  actor_call_detail::RequireTarget(downstream_);
  std::unique_ptr<Query<std::vector<Block>>> query = actor_call_detail::MakeQuery<std::vector<Block>>(
      *this, downstream_, actor_call_detail::MakeCallMessage(GetCurrentPriority(), &BlockStoreBase::Get, request));
  const std::shared_ptr<Future<std::vector<Block>>> fetched = query->GetFuture();
  // This call parks at once, so the dispatcher may keep the store below on
  // this worker.
  downstream_->Tell(std::move(query), GetHost());
  // Passed once the read is in the mailbox of the store below (the data
  // cache, or taken up by it already) and before this call parks: whatever
  // reaches that store after this pass queues behind the read.
  ORVIK_DEBUG_POINT("Cache.CryptoStore.GetQueued");
  return fetched->Get(*this);
}

void CryptoStore::Truncate(TruncateRequest* request) {
  EncryptRequest(request);
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Truncate, request);
}

void CryptoStore::Delete(const FileId& id) {
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Delete, id);
}

void CryptoStore::FlushAll() { AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::FlushAll); }

void CryptoStore::Flush(const VecINodeIds& ids) {
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Flush, ids);
}

// -- Encryption -------------------------------------------------------------------

void CryptoStore::EncryptRequest(PutRequest* request) {
  // No block goes below this stage with borrowed bytes (BlockBuffer::Borrow):
  // the stages there keep blocks past the write's call. Encryption writes
  // every non-empty block anew; plain blocks are copied here.
  if (request->key.empty()) {
    for (Block& block : request->blocks) {
      block.buffer.Own();
    }
    return;
  }
  const SecureString& key = request->key;
  ParallelBlockJob<uint8_t> job;
  job.start = [this, &key](uint32_t count) -> std::function<uint8_t(Block*)> {
    performance_.concurrentEncrypts += count;
    return [this, key](Block* block) -> uint8_t {
      // Empty blocks are neither encrypted nor decrypted.
      if (!block->buffer.IsEmpty()) {
        EncryptBlockInternal(&cipher_, ivGenerator_->Generate(), key, block);
      }
      return 1;
    };
  };
  job.workHere = [this, &key](Block* block) {
    const uint64_t size = block->buffer.Size();
    ++performance_.concurrentEncrypts;
    EncryptBlockInternal(&cipher_, ivGenerator_->Generate(), key, block);
    --performance_.concurrentEncrypts;
    performance_.totalBytesEncrypted += size;
  };
  job.completed = [this](const Block& block, uint8_t /*encrypted*/) {
    --performance_.concurrentEncrypts;
    performance_.totalBytesEncrypted += block.buffer.Size();
  };
  try {
    parallel_.Run(&request->blocks, job);
  } catch (const ExceptionWrapper<CryptoException>& e) {
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), "Encrypt failed: " << e.GetDetailedMessage());
    ORVIK_THROW(static_cast<const CryptoException&>(e), request->id.objectId.ToString(),
                request->blocks.empty() ? 0u : request->blocks.front().index,
                request->blocks.empty() ? 0u : request->blocks.back().index);
  }
}

void CryptoStore::EncryptBlockInternal(const AESCipher* cipher, const std::string& iv, const SecureString& key,
                                       Block* block) {
  BlockBuffer encrypted(block->buffer.Size());
  AuxData attributes = BlockStore::ParseAuxAttributes(*block);
  attributes[kIvAttribute] = iv;
  attributes[kTagAttribute] = cipher->Encrypt(block->buffer, &encrypted, key, iv);
  InjectBitFlips(&encrypted);
  block->buffer = std::move(encrypted);
  BlockStore::WriteAuxAttributes(block, attributes);
}

// -- Decryption -------------------------------------------------------------------

void CryptoStore::DecryptBlocks(const GetRequest* request, std::vector<Block>* blocks, DecryptFailure* failure) {
  if (request->key.empty()) {
    return;
  }
  const SecureString& key = request->key;
  const bool plain = (request->flags & GetRequest::kPlainContent) != 0;
  ParallelBlockJob<uint8_t> job;
  job.start = [this, &key, plain](uint32_t count) -> std::function<uint8_t(Block*)> {
    performance_.concurrentDecrypts += count;
    return [this, key, plain](Block* block) -> uint8_t {
      return !block->buffer.IsEmpty() && DecryptBlockInternal(&cipher_, key, block, decryptSettings_, plain);
    };
  };
  job.workHere = [this, &key, plain](Block* block) {
    const uint64_t size = block->buffer.Size();
    ++performance_.concurrentDecrypts;
    const bool decrypted = DecryptBlockInternal(&cipher_, key, block, decryptSettings_, plain);
    --performance_.concurrentDecrypts;
    if (decrypted) {
      performance_.totalBytesDecrypted += size;
    }
  };
  job.completed = [this](const Block& block, uint8_t decrypted) {
    --performance_.concurrentDecrypts;
    if (decrypted != 0) {
      performance_.totalBytesDecrypted += block.buffer.Size();
    }
  };
  job.failed = [this, request, failure](const std::exception_ptr& error, uint32_t failedIndex) {
    if (!IsFailureOf<CryptoException>(error)) {
      return;
    }
    ++performance_.totalDecryptFailures;
    if (invalidationTarget_ != nullptr) {
      // Not awaited here: the caller decides whether a read waits for it.
      const Interval<uint32_t> interval{failedIndex, failedIndex + 1};
      failure->block = failedIndex;
      failure->invalidation =
          MakeQueryCall(*this, GetCurrentPriority(), invalidationTarget_, &BlockStoreInvalidate::InvalidateRange,
                        request->id.objectId, interval, true);
    }
  };
  parallel_.Run(blocks, job);
}

bool CryptoStore::DecryptBlockInternal(const AESCipher* cipher, const SecureString& key, Block* block,
                                       const DecryptSettings& settings, bool plainContent) {
  AuxData attributes;
  try {
    attributes = BlockStore::ParseAuxAttributes(*block);
  } catch (const std::exception& e) {
    // A damaged map is damage like any other: the read fails and the block
    // is fetched again.
    ORVIK_THROW(CryptoException(std::string("Damaged auxiliary data: ") + GetExceptionMessage(e)));
  }
  const auto iv = attributes.find(kIvAttribute);
  const auto tag = attributes.find(kTagAttribute);
  if (iv == attributes.end() && tag == attributes.end()) {
    if (plainContent) {
      return false;
    }
    ORVIK_THROW(CryptoException("No iv and no tag found in the auxiliary data!"));
  }
  if (iv == attributes.end()) {
    ORVIK_THROW(CryptoException("No iv found in the auxiliary data!"));
  }
  if (tag == attributes.end()) {
    ORVIK_THROW(CryptoException("No tag found in the auxiliary data!"));
  }
  const Logger& log = LoggingSystem::Instance();
  BlockBuffer plain(block->buffer.Size());
  std::exception_ptr failure;
  try {
    cipher->Decrypt(block->buffer, &plain, key, iv->second, tag->second);
  } catch (const ExceptionWrapper<CryptoException>&) {
    failure = std::current_exception();
    ORVIK_LOG_WARNING(log, "Failed to decrypt block " << block->index);
  }
  if (failure) {
    if (settings.bitFlipCorrection.load() &&
        TryResolveBitflip(cipher, &block->buffer, &plain, key, iv->second, tag->second)) {
      ORVIK_LOG_ERROR(log, "Decryption failed! The data returned is unreliable!");
    } else if (settings.ignoreDecryptionErrors.load()) {
      ORVIK_LOG_ERROR(log, "Decryption failed! The data returned is unreliable!");
      // The failed check left nothing readable; the unauthenticated plain
      // text is what the caller asked for.
      cipher->DecryptUnauthenticated(block->buffer, &plain, key, iv->second);
    } else {
      std::rethrow_exception(failure);
    }
  }
  block->buffer = std::move(plain);
  BlockStore::WriteAuxAttributes(block, attributes);
  return true;
}

bool CryptoStore::TryResolveBitflip(const AESCipher* cipher, BasicMutableBuffer* cipherText,
                                    BasicMutableBuffer* output, const SecureString& key, const std::string& iv,
                                    const std::string& tag) {
  const Logger& log = LoggingSystem::Instance();
  ORVIK_LOG_NOTICE(log, "Trying to resolve bitflip");
  const uint64_t size = cipherText->Size();
  const uint64_t maximum = 8 * size;
  int32_t attempt = 0;
  bool found = false;
  for (uint64_t i = 0; i < size && !found; ++i) {
    for (int j = 0; j < 8 && !found; ++j) {
      ++attempt;
      if (attempt % 100000 == 0) {
        ORVIK_LOG_WARNING(log, "Current attempt " << attempt << " of max " << maximum);
      }
      char& byte = cipherText->Data()[i];
      const char original = byte;
      byte = static_cast<char>(byte ^ (1 << j));
      try {
        cipher->Decrypt(*cipherText, output, key, iv, tag);
        found = true;
        ORVIK_LOG_NOTICE(log, "Success after attempt " << attempt << " of max " << maximum);
      } catch (const ExceptionWrapper<CryptoException>&) {
        byte = original;
      }
    }
  }
  ORVIK_LOG_NOTICE(log, "Trying to resolve bitflip - success: " << (found ? 1 : 0));
  return found;
}

// -- Control and settings ---------------------------------------------------------

CryptoPerformance CryptoStore::GetPerformance() const { return performance_; }

void CryptoStore::OnStart() {
  CallableActor::OnStart();
  const ActorRef manager = FindActor(kConfigManagerName);
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), manager, &ConfigManagerBase::RegisterActor, GetHost()->GetName());
  ApplySettings(settings);
}

void CryptoStore::OnStop() {
  parallel_.AwaitIdle();
  CallableActor::OnStop();
}

void CryptoStore::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == "Concurrency") {
      SetConcurrency(setting.GetUInt32());
    } else if (setting.name == "DestageThreshold") {
      SetDestageThreshold(setting.GetUInt32());
    } else if (setting.name == "BitFlipCorrection") {
      SetBitFlipCorrection(setting.GetUInt32() != 0);
    } else if (setting.name == "IgnoreDecryprionErrors") {
      SetIgnoreDecryptionErrors(setting.GetUInt32() != 0);
    }
  }
}

Config::EffectiveConfigMap CryptoStore::GetSettings() {
  Config::EffectiveConfigMap map;
  Config::AddSettingEntry(map, GetHost()->GetName(), "Concurrency", TupleElement(parallel_.GetConcurrency()),
                          "auto");
  return map;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> CryptoStore::GetExtraSettings() { return {}; }

void CryptoStore::SetConcurrency(uint32_t concurrency) {
  parallel_.SetConcurrency(concurrency, GetHost()->GetLogger());
}

void CryptoStore::SetDestageThreshold(uint32_t threshold) {
  parallel_.SetDestageThreshold(threshold, GetHost()->GetLogger());
}

void CryptoStore::SetBitFlipCorrection(bool enabled) {
  if (enabled == decryptSettings_.bitFlipCorrection.load()) {
    return;
  }
  decryptSettings_.bitFlipCorrection.store(enabled);
  if (enabled) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Orvik client configured to try to correct single bit flip errors!");
  } else {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(),
                      "Orvik client configured to not try to correct single bit flip errors (default behavior)!");
  }
}

void CryptoStore::SetIgnoreDecryptionErrors(bool enabled) {
  if (enabled == decryptSettings_.ignoreDecryptionErrors.load()) {
    return;
  }
  decryptSettings_.ignoreDecryptionErrors.store(enabled);
  if (enabled) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Orvik client configured to ignore errors!");
  } else {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(),
                      "Orvik client configured to fail in case of decryption errors (default behavior)!");
  }
}

}  // namespace BlockStore
