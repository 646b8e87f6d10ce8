#include "Common/ExceptionStream.h"

#include <ostream>

std::ostream& operator<<(std::ostream& stream, const std::exception& exception) {
  const char* text = exception.what();
  if (text == nullptr) {
    stream.setstate(std::ios_base::badbit);
    return stream;
  }
  return stream << text;
}
