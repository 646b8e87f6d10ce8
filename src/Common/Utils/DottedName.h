// Helpers that cut a name at a dot.
#pragma once

#include <string>
#include <utility>

/// The text before the last '.'; the whole text when it holds none.
std::string StripExtension(const std::string& text);

/// The text after the last '.' (empty when the text ends with it); the whole
/// text when it holds none.
std::string GetExtension(const std::string& text);

/// A copy lower-cased byte by byte with the global locale's character
/// classification (in the default locale ASCII A-Z only).
std::string ToLowerCopy(const std::string& text);

/// (before, after) the first '.', both lower-cased; further dots stay in the
/// second half. Two empty texts when there is no '.', or it is the first or the
/// last character.
std::pair<std::string, std::string> SplitAtFirstDot(const std::string& text);
