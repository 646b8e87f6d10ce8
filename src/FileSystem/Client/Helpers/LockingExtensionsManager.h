// The two lists of file extensions that select special locking behaviour
// (the settings "LockingExtensions" and "HighContentionLockingExtensions"),
// and whether a file falls under them. An element is an extension ("docx")
// or an application-qualified extension ("revit:dat"), stored lower-case.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

/// Owned by the file-system actor and used on its turns only.
class LockingExtensionsManager {
 public:
  /// Both lists empty.
  LockingExtensionsManager() = default;
  /// The lists as given, elements expected lower-case.
  LockingExtensionsManager(std::vector<std::string> lockingExtensions,
                           std::vector<std::string> highContentionExtensions);

  /// The text lower-cased, trimmed of white space at both ends of the whole
  /// text, and split at every ",", empty pieces and duplicates kept.
  static std::vector<std::string> ParseExtensions(const std::string& text);

  /// Takes a new value of one setting: the locking list (false) or the
  /// high-contention list (true). The special locking is a Windows
  /// behaviour, so on this platform the list is left empty afterwards.
  void SetExtensions(const std::string& text, bool highContention);

  /// Whether the file's extension, or the key "<application stem>:<extension>",
  /// is in the locking list; a file without an extension never is.
  bool IsLockingExtension(const boost::filesystem::path& file, const boost::filesystem::path& application) const;
  /// The same against the high-contention list.
  bool IsHighContentionExtension(const boost::filesystem::path& file,
                                 const boost::filesystem::path& application) const;

  const std::vector<std::string>& LockingExtensions() const { return lockingExtensions_; }
  const std::vector<std::string>& HighContentionExtensions() const { return highContentionExtensions_; }

 private:
  std::vector<std::string> lockingExtensions_;
  std::vector<std::string> highContentionExtensions_;
};
