// The process-wide record of the linked kelsum's format version.
#pragma once

#include <atomic>
#include <cstdint>

#include "Common/Kelsum/KelsumVersion.h"

/// Holds a kelsum's format version. The process-wide context starts unknown
/// and is set by the kelsum client when it links to a kelsum, by assigning
/// `GetKelsumContext() = KelsumContext(version)`; any thread may read it at
/// the same time (the field is atomic).
class KelsumContext {
 public:
  /// KelsumVersion::Unknown.
  KelsumContext() = default;
  explicit KelsumContext(KelsumVersion version) : kelsumVersion_(version.Value()) {}
  KelsumContext(const KelsumContext& other) : kelsumVersion_(other.kelsumVersion_.load()) {}
  KelsumContext& operator=(const KelsumContext& other) {
    kelsumVersion_.store(other.kelsumVersion_.load());
    return *this;
  }

  bool IsKelsumVersionKnown() const { return kelsumVersion_.load() != KelsumVersion::Unknown.Value(); }

  /// The version. Throws AssertionFailedException "Querying the kelsum
  /// version before it is known." while it is KelsumVersion::Unknown.
  KelsumVersion GetKelsumVersion() const;

 private:
  std::atomic<uint16_t> kelsumVersion_{0};
};

/// The process-wide context, created on first use with KelsumVersion::Unknown.
KelsumContext& GetKelsumContext();

/// keyStackVersion itself, or for KeyStackUnknown the key-stack version of
/// the process-wide context's kelsum version, read on every call. Throws as
/// KelsumContext::GetKelsumVersion while no kelsum is linked, and as
/// MakeKeyStackVersion.
KeyStackVersion ResolveKeyStackVersion(KeyStackVersion keyStackVersion);
