#include "MetaStore/Common/CursorValidation.h"

#include <string_view>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

void EnsureWellFormedCursor(const ConstTuple& cursor) {
  if (cursor.DataSize() > kMaxCursorBytes) {
    ORVIK_THROW(InvalidArgumentException("Cursor too large"), cursor.DataSize());
  }
  if (!cursor.IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Invalid cursor"),
                ToHexUpper(std::string_view(cursor.Data(), cursor.DataSize())));
  }
}
