// The state of a file-system entry as the file system reports it.
#pragma once

#include <cstdint>

struct FsEntryState {
  /// Whether another node has an upload of the entry in flight.
  using RemoteData = uint8_t;
  static constexpr RemoteData kNoRemoteUpload = 0;
  static constexpr RemoteData kRemoteUploadInProgress = 1;
  /// The newest update is older than the stuck-state interval.
  static constexpr RemoteData kRemoteUploadStuck = 2;
};

/// One entry's state, five bytes in this order.
struct FsEntryStateRecord {
  /// A PinState value.
  uint8_t pinState = 0;
  /// Data of the entry, or of an entry beneath it, awaits upload.
  bool dirty = false;
  FsEntryState::RemoteData remoteUpload = FsEntryState::kNoRemoteUpload;
  bool isVirtual = false;
  bool isExternalFile = false;

  bool operator==(const FsEntryStateRecord& other) const = default;
};
