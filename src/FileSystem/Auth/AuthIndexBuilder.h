// How the metadata store keeps the authorisation index: one index entry per
// access entry, keyed by the directory first, so that every principal with
// access to a directory is one key range.
#pragma once

#include "MetaStore/Interface/MetaStoreSetup.h"

namespace Auth {

/// Holds no state: the kelsum version is read on every call, so a builder
/// taken before the version became known works once it is known.
class AuthIndexBuilder {
 public:
  /// The filter admits keys [0x81, ...] with at least one further element;
  /// the builder makes (0x81, FileId, principal id) with an empty value of
  /// every access entry of the running kelsum version, nothing of any other
  /// record, and throws AssertionFailedException while the version is
  /// unknown.
  static MetaStoreIndexBuilder GetBuilderFunc();
};

}  // namespace Auth
