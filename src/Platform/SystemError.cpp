#include "Platform/SystemError.h"

#include <string>

SystemException MakeSystemException(int errorNumber) {
  return SystemException("System error " + std::to_string(errorNumber));
}
