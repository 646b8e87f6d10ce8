/*
 * Copies native entry, size and statistics records into new Python dictionaries, whose key names
 * are what Python programs see. These functions create Python objects, so the caller must hold the
 * interpreter lock.
 */
#include "Python/Internal/EntryDictionaries.h"

#include <cstdint>
#include <sstream>
#include <string>

#include "Common/FileId/FileId.h"

namespace PythonModule::Internal {

// File names may hold bytes that are not valid UTF-8, and a strict decode would fail on them. With
// "surrogateescape" a byte such as 0xFF becomes U+DCFF, and encoding with the same handler gives
// the byte back.
pybind11::str PathText(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (decoded == nullptr) {
    // The decoder has already set Python's error, which this exception carries on to the caller.
    throw pybind11::error_already_set();
  }
  // The decoder returned a new reference; stealing it hands over ownership without a second count,
  // which would leak the string.
  return pybind11::reinterpret_steal<pybind11::str>(decoded);
}

pybind11::dict EntryDict(const FsEntry& entry) {
  pybind11::dict d;
  d["name"] = PathText(entry.name);
  d["size"] = pybind11::int_(entry.size);
  d["creation_time"] = pybind11::int_(entry.creationTime);
  d["update_time"] = pybind11::int_(entry.updateTime);
  d["snapshot_id"] = pybind11::int_(entry.snapshotId);
  d["is_file"] = pybind11::bool_(entry.type == FsEntry::Type::File);
  d["is_dir"] = pybind11::bool_(entry.type == FsEntry::Type::Dir);
  d["is_link"] = pybind11::bool_(entry.type == FsEntry::Type::Link);
  d["is_root"] = pybind11::bool_(entry.isRoot);
  d["is_share"] = pybind11::bool_(entry.isShared);
  // Stays for a type outside the three cases; "is_file", "is_dir" and "is_link" are then all
  // false.
  const char* type = "unknown";
  switch (entry.type) {
    case FsEntry::Type::File:
      type = "file";
      break;
    case FsEntry::Type::Dir:
      type = "dir";
      break;
    case FsEntry::Type::Link:
      type = "link";
      break;
    default:
      break;
  }
  d["type"] = pybind11::str(type);
  std::ostringstream id;
  id << entry.fileId;
  d["file_id"] = pybind11::str(id.str());
  d["file_id_external"] = pybind11::int_(entry.fileId.ToInode());
  d["unix_uid"] = pybind11::int_(entry.unixUid);
  d["unix_gid"] = pybind11::int_(entry.unixGid);
  d["unix_mode"] = pybind11::int_(entry.unixMode);
  d["windows_attributes"] = pybind11::int_(entry.windowsAttributes);
  return d;
}

pybind11::dict SizeDict(const FsSize& size) {
  pybind11::dict d;
  d["entries"] = pybind11::int_(static_cast<int64_t>(size.entries));
  d["data"] = pybind11::int_(static_cast<int64_t>(size.data));
  d["storage"] = pybind11::int_(static_cast<int64_t>(size.storage));
  d["external_files_size"] = pybind11::int_(static_cast<int64_t>(size.externalFilesSize));
  d["external_files_count"] = pybind11::int_(static_cast<int64_t>(size.externalFilesCount));
  return d;
}

// "entries" is a dictionary of counts by kind here, whereas the "entries" inside "size" is a
// single number from SizeDict.
pybind11::dict StatisticsDict(const FsStats& stats) {
  pybind11::dict entries;
  entries["files"] = pybind11::int_(stats.files);
  entries["dirs"] = pybind11::int_(stats.dirs);
  entries["symlinks"] = pybind11::int_(stats.symlinks);
  pybind11::dict d;
  d["entries"] = entries;
  d["size"] = SizeDict(stats.size);
  return d;
}

}  // namespace PythonModule::Internal
