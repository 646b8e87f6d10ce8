#include "Common/Utils/MemorySafety.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace CommonInternal {

void ThrowSafeMemcpyNullPointer() {
  ORVIK_THROW(AssertionFailedException("SafeMemcpy: Null pointer provided"));
}

}  // namespace CommonInternal
