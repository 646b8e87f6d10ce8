// The full name of a kelsum as a service names it: the kelsum's name and its
// workspace's name joined by ".".
#pragma once

#include <string>
#include <utility>

/// Splits at the first "." into the kelsum name and the workspace name,
/// both lower-cased (the workspace name may hold further dots). A name
/// without ".", or with "." as its first or last character, gives two empty
/// parts.
std::pair<std::string, std::string> SplitKelsumFullName(const std::string& fullName);
