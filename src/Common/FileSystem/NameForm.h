// The form in which a stored name stands in a kelsum's paths.
//
// A kelsum is shared: its names also come from other clients (older
// versions, other programs, a damaged store), and the hub hands them over
// as they are. A name no path can carry as one component (empty, "." or
// "..", or one holding "/") stands in paths in a form of its own, which
// keeps the name's bytes but writes each that would break the path as its
// two-byte overlong form: "/" as C0 AF, the dots of "." and ".." as C0 AE,
// the empty name as C0 80. No UTF-8 text holds the byte C0, and the names
// this system makes are UTF-8, so no name made here is taken for such a
// form; a stored name that holds C0 itself writes it doubled (C0 C0), so
// that no other stored name is taken for one either. Every name the file
// system gives out (listings, entries, full paths, notifications) is in
// this form, and every path it takes is read back through it: a walk by
// the names it lists reaches each entry and nothing else.
#pragma once

#include <optional>
#include <string>

namespace NameForm {

/// The component that stands for the stored name `name` in a path: the name
/// itself, unless a path could not carry it as one component or it holds
/// the byte C0.
std::string ComponentOf(const std::string& name);
/// The stored name `component` stands for; none when it is no form that
/// ComponentOf gives ("." or "..", a C0 that is none of the escapes, or an
/// escape where the name needs none): such a component names nothing.
std::optional<std::string> NameOf(const std::string& component);
/// The stored name the last component of `path` (its filename()) stands
/// for; the component as it is where it stands for none.
std::string NameOfLast(const std::string& path);

}  // namespace NameForm
