// The text form of the paths the resolver walks: components between "/"
// separators, where repeated, leading and trailing separators count as one.
// Paths reach the resolver from the host operating system and from link
// targets stored by other clients, so nothing here assumes a well-formed
// text.
//
// A stored name stands in these paths in its component form (NameForm.h):
// the resolver reads each component back through it, and Lowered keeps it.
#pragma once

#include <deque>
#include <string>
#include <utility>

namespace PathText {

/// The components in order; none for a path of separators only.
std::deque<std::string> SplitComponents(const std::string& path);
/// The path without its last component (its trailing separators dropped)
/// and that component; both empty for a path of separators only.
std::pair<std::string, std::string> SplitParent(const std::string& path);
/// True for the empty path and for a path of separators only.
bool IsRoot(const std::string& path);

/// The path with each component in the lower case the kelsum compares names
/// in (that of Utf8ToLower of the stored name, a byte of no UTF-8 sequence
/// kept as it is), its separators as they are: equal for every spelling of
/// the same entries that differs in letter case alone. A component that
/// names nothing stays as it is.
std::string Lowered(const std::string& path);

}  // namespace PathText
