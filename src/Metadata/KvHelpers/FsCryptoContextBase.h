// The key lookups of the file-system crypto context, the one object through
// which the metadata code reaches the keys that protect entries. The record
// helpers ask it for the key of an attribute's entry; the context resolves
// keys along the entry's parent chain, which is the file-system manager's
// business.
#pragma once

#include <optional>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Platform/SecureString.h"

/// What a caller knows of an entry that may spare a backward-key lookup part
/// of its walk; a lookup without hints works too.
struct FsEntryHints {
  /// The entry the link leads to, when known.
  std::optional<FileId> entry;
};

/// Used on the thread of control of the file-system actor that owns it.
class FsCryptoContextBase {
 public:
  virtual ~FsCryptoContextBase() = default;

  /// The key of the entry reached through the link, resolved over the
  /// directory-entry records of its parent chain.
  virtual SecureString GetFwdCryptoKey(const LinkId& link) = 0;
  /// The same key, resolved upwards over the parent-link records.
  virtual SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) = 0;
};
