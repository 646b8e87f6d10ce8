// The record of a user's last activity in a kelsum:
//   key    (u8 15, text, text, u32 number)  the principal's two texts and a
//                                           number of the file system
//   value  (u64 time)                       milliseconds since the Unix epoch
#pragma once

#include <cstdint>
#include <string>

#include "Common/Tuple/Tuple.h"

Tuple MakeLastActivityKey(const std::string& first, const std::string& second, uint32_t number);
Tuple MakeLastActivityValue(uint64_t milliseconds);
