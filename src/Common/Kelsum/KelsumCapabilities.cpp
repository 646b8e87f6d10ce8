#include "Common/Kelsum/KelsumCapabilities.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

KelsumVersion KelsumContext::GetKelsumVersion() const {
  const KelsumVersion version(kelsumVersion_.load());
  if (version == KelsumVersion::Unknown) {
    ORVIK_THROW(AssertionFailedException("Querying the kelsum version before it is known."));
  }
  return version;
}

KelsumContext& GetKelsumContext() {
  static KelsumContext context;
  return context;
}

KeyStackVersion ResolveKeyStackVersion(KeyStackVersion keyStackVersion) {
  if (keyStackVersion != KeyStackUnknown) {
    return keyStackVersion;
  }
  return MakeKeyStackVersion(GetKelsumContext().GetKelsumVersion());
}
