#include "Common/Buffers/MemRange.h"

#include <typeinfo>

#include "Common/ExceptionWrapper.h"

namespace Internal {

void ThrowRangeTooShort() {
  ORVIK_THROW(std::bad_cast());
}

}  // namespace Internal
