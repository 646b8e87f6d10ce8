// The values of the local settings file (localSettings.json), by the
// encryption kind of the setting's definition:
//
//   kind 4, text            "the text"
//   kind 4, 32/64-bit       "12345" (decimal digits in a string)
//   kind 4, list of texts   ["a", "b"]
//   kind 4, other types     not written
//   kinds 1, 2, 3, 5        Base64 of the stored tuple's encoded bytes, CR LF
//                           after every 72 characters of complete groups
#pragma once

#include <optional>
#include <string>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/PocoJsonFwd.h"

namespace ClientConfigInternal {

/// The JSON value of a plain (kind 4) setting value, chosen by the type of its
/// element 0; nothing for a type the file does not hold. A list entry that is
/// no text throws the element's error.
std::optional<Poco::Dynamic::Var> EncodePlainValue(const ConstTuple& value);

/// The one-element value tuple of a plain member, read as `type` (the type of
/// the definition's default): a text, a 32- or 64-bit number (JSON number or
/// decimal string), or a list of texts (the member must be an array). An
/// empty tuple for any other type. A member that does not convert throws the
/// JSON library's exception.
Tuple DecodePlainValue(const Poco::Dynamic::Var& member, TupleElementType type);

/// The Base64 text of a stored tuple's encoded bytes.
std::string EncodeStoredValue(const ConstTuple& stored);

/// The stored tuple of a Base64 member. Bad Base64 throws the library's
/// exception; bytes that are no well-formed tuple throw
/// InvalidArgumentException "Invalid stored setting value", so that a damaged
/// file is never read past its bytes.
Tuple DecodeStoredValue(const Poco::Dynamic::Var& member);

}  // namespace ClientConfigInternal
