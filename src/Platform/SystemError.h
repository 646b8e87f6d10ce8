// SystemException from an operating-system error number.
#pragma once

#include "Common/Exceptions.h"

// A SystemException whose message is "System error " and the number in
// decimal ("System error -5" for a negative number).
SystemException MakeSystemException(int errorNumber);
