// A new entry refused for its name, told as the system tells a name it
// cannot hold: every call that makes an entry of the kelsum (a file, a
// directory, a link, an external file) hears of it the same way.
#pragma once

#include <cerrno>
#include <exception>
#include <system_error>

#include <boost/filesystem/path.hpp>

#include "Common/Exceptions.h"
#include "FileSystem/Interface/FileSystem.h"

namespace PythonModule::Internal {

/// Whether nothing is at the path (a link there counts, followed or not)
/// while the directory it would be made in is there: a creation refused
/// then was refused for its name, which the kelsum does not hold (a
/// character or an ending other hosts forbid).
bool RefusedForItsName(FileSystem& fileSystem, const boost::filesystem::path& path);

/// `call()`, a creation at the path refused for its name refused as the
/// system refuses a name it cannot hold (std::system_error EINVAL); the
/// facade calls the path invalid, which would read as a path leading
/// nowhere. Looked into outside the handler: the look awaits the facade.
template <typename Call>
decltype(auto) NameRefusedAsTheSystemDoes(FileSystem& fileSystem, const boost::filesystem::path& path, Call&& call) {
  std::exception_ptr refused;
  try {
    return call();
  } catch (const InvalidPathException&) {
    refused = std::current_exception();
  }
  if (RefusedForItsName(fileSystem, path)) {
    throw std::system_error(EINVAL, std::generic_category(), "The kelsum holds no entry of this name");
  }
  std::rethrow_exception(refused);
}

}  // namespace PythonModule::Internal
