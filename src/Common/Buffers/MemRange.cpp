#include "Common/Buffers/MemRange.h"

#include <typeinfo>

#include "Common/ExceptionWrapper.h"

namespace CommonInternal {

void ThrowRangeTooShort() { ORVIK_THROW(std::bad_cast()); }

}  // namespace CommonInternal
