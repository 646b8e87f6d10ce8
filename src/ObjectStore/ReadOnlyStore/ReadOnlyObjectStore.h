// The form of a store that a read-only kelsum client uses: the same actor as
// the plain store (same constructor, interfaces, start and stop), with every
// operation that would change the kelsum's storage refused before it looks
// at its arguments. The refusal lives in the store actor itself, so every
// path that reaches the store (directly, through the router or through the
// scheduler) meets the same answer.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Profile/Profiler.h"
#include "ObjectStore/Interface/ObjectStore.h"

/// The bare name of an operation from its signature text, whatever the
/// compiler prints for the class part (template arguments may carry "::").
inline std::string BareOperationName(const char* signature) {
  std::string name = ExtractFunctionName(signature);
  for (std::string stripped = StripQualifier(name); stripped != name; stripped = StripQualifier(name)) {
    name = std::move(stripped);
  }
  return name;
}

/// `Variant` tells wrappers of one store class apart. A store that can write
/// of its own accord (a marker object, say) offers SetReadOnly(), which is
/// called on construction so that it writes nothing either.
template <typename ObjectStoreClass, int Variant = 0>
requires std::derived_from<ObjectStoreClass, ObjectStore>
class ReadOnlyObjectStore : public ObjectStoreClass {
 public:
  template <typename... Args>
  explicit ReadOnlyObjectStore(Args&&... args) : ObjectStoreClass(std::forward<Args>(args)...) {
    if constexpr (requires { this->SetReadOnly(); }) {
      this->SetReadOnly();
    }
  }

  void CreateBucket(const std::string& /*bucket*/, const std::string& /*objectPrefix*/) override {
    ForbiddenOperation(BareOperationName(__PRETTY_FUNCTION__));
  }
  void EmptyBucket(const std::string& /*bucket*/) override {
    ForbiddenOperation(BareOperationName(__PRETTY_FUNCTION__));
  }
  void DeleteBucket(const std::string& /*bucket*/, const std::string& /*objectPrefix*/) override {
    ForbiddenOperation(BareOperationName(__PRETTY_FUNCTION__));
  }
  void PutObject(const std::string& /*bucket*/, const std::string& /*key*/, MemRange /*data*/,
                 ObjectStoreRetryStrategy /*strategy*/) override {
    ForbiddenOperation(BareOperationName(__PRETTY_FUNCTION__));
  }
  void DeleteObject(const std::string& /*bucket*/, const std::string& /*key*/) override {
    ForbiddenOperation(BareOperationName(__PRETTY_FUNCTION__));
  }

  /// Throws ObjectStoreAccessException "<operation> is forbidden when
  /// accessing the object store in read-only mode.", retriable: the caller's
  /// retry policy decides.
  [[noreturn]] static void ForbiddenOperation(const std::string& operation) {
    ORVIK_THROW(ObjectStoreAccessException(
        operation + " is forbidden when accessing the object store in read-only mode.", 1));
  }
};
