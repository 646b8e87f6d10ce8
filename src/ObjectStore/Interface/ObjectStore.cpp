/*
 * Maps storage classes to text and back, picks the rule that judges whether a failed store call is
 * worth repeating, and tests the flag by which requests learn that their connections were reset.
 * CreateErrorRetryPolicy asks IsKnownProvider about the name and hands out one of two stateless
 * policies.
 */
#include "ObjectStore/Interface/ObjectStore.h"

#include <array>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"

namespace {

constexpr const char* kStandard = "standard";
constexpr const char* kIntelligentTiering = "intelligentTiering";

}  // namespace

StorageClass StorageClassFromString(const std::string& text) {
  if (text == kStandard) {
    return StorageClass::Standard;
  }
  if (text == kIntelligentTiering) {
    return StorageClass::IntelligentTiering;
  }
  // The comparison is exact: "Standard" with a capital ends here as well.
  ORVIK_THROW(InvalidArgumentException("Unknown storage class: " + text));
}

std::string StorageClassToString(StorageClass storageClass) {
  switch (storageClass) {
    case StorageClass::Standard:
      return kStandard;
    case StorageClass::IntelligentTiering:
      return kIntelligentTiering;
  }
  // Reached only by a value cast from outside the enumerators.
  ORVIK_THROW(AssertionFailedException("Unknown storage class"));
}

bool ObjectStore::RetryAllErrors::ShouldRetry(const ObjectStoreException& /*exception*/) const { return true; }

bool ObjectStore::RetryOnlyRetriableErrors::ShouldRetry(const ObjectStoreException& exception) const {
  return exception.Flag() != 0;
}

bool IsKnownProvider(const std::string& provider) {
  static constexpr std::array<const char*, 5> kKnown = {"aws", "ibm", "azure", "gcp", "wasabi"};
  // Lower-casing comes first, so "AWS" matches "aws"; whole names are compared, so "aws-east" does
  // not.
  const std::string lower = Utf8ToLower(provider);
  for (const char* known : kKnown) {
    if (lower == known) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<ObjectStore::ErrorRetryPolicy> CreateErrorRetryPolicy(const std::string& provider) {
  if (IsKnownProvider(provider)) {
    return std::make_shared<ObjectStore::RetryOnlyRetriableErrors>();
  }
  return std::make_shared<ObjectStore::RetryAllErrors>();
}

// A null flag reads as no reset.
bool IsConnectionReset(const ConnectionResetFlag& flag) { return flag != nullptr && flag->load(); }

void ThrowIfConnectionReset(const ConnectionResetFlag& flag) {
  if (IsConnectionReset(flag)) {
    ORVIK_THROW(ObjectStoreConnectionResetException());
  }
}
