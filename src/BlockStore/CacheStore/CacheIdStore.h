// The identity of a data cache, kept in its page index so that an open can
// tell whether the files it finds belong to the configured cache.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// The record ("M", u8 0) -> (text). Owner actor only.
class CacheIdStore {
 public:
  explicit CacheIdStore(std::shared_ptr<KeyStore> keyStore) : keyStore_(std::move(keyStore)) {}

  void SetCacheId(const std::string& id);
  /// Fails like KeyStore::Get when there is no record.
  std::string GetCacheId() const;
  /// The empty text when there is no record.
  std::string TryGetCacheId() const;
  /// Raises the mark, then TryGetCacheId.
  std::string TryGetCacheIdMarked();
  void ClearMark() { mark_ = false; }
  bool IsMarked() const { return mark_; }

 private:
  std::shared_ptr<KeyStore> keyStore_;
  bool mark_ = false;
};

}  // namespace BlockStore
