// Small adapters through which components the file-system actor owns reach
// the actor's own state: each hands its calls to a function the actor gives
// it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileSystem/Client/SharesNotificationHandler.h"
#include "Metadata/DirReaderCommon.h"

/// The pinning manager's share reaction, as the shares handler calls it.
class SharesChangeRelay final : public SharesChangeObserver {
 public:
  explicit SharesChangeRelay(std::function<void()> onChanged) : onChanged_(std::move(onChanged)) {}
  void OnSharesChanged() override { onChanged_(); }

 private:
  std::function<void()> onChanged_;
};

/// The file metadata the actor's file store keeps, for the template
/// provider.
class FileMetadataRelay final : public LocalFileMetadataSource {
 public:
  using Lookup = std::function<bool(const FileId& file, FileMetadata& out)>;
  explicit FileMetadataRelay(Lookup lookup) : lookup_(std::move(lookup)) {}
  bool GetFileMetadata(const FileId& file, FileMetadata& out) const override { return lookup_(file, out); }

 private:
  Lookup lookup_;
};
