// Every call of the file-system facade that reads the audit directory or a
// log inside it, by path as written, in other letter case, through links and
// by id, as one table: a user who is no administrator must meet the same
// refusal in every mount, and an administrator none.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Metadata/DirReaderCommon.h"

namespace audit_reads {

struct Read {
  std::string name;
  std::function<void(FileSystemAspects&)> call;
};

/// The kelsum holds "/.orvik_audit/log.json", "/docs/in" (a link to
/// "/.orvik_audit") and "/docs/r" (a link to "/"); `root` is where the
/// kelsum's root lies in the mount ("" in a mount of one tree, the
/// snapshot's directory in the tree of all snapshots), and `directory` and
/// `log` the contexts of the directory and the log as the mount's actor
/// opened them.
inline std::vector<Read> AuditDirReads(const std::string& root, const FileContext& directory,
                                       const FileContext& log) {
  using Path = boost::filesystem::path;
  const std::string dir = root + "/.orvik_audit";
  const std::string file = dir + "/log.json";
  const std::string linkIn = root + "/docs/in";
  const auto entry = [](const std::string& path, FileSystem::GetFlags::Type flags) {
    return [path, flags](FileSystemAspects& f) { f.GetEntry(Path(path), flags); };
  };
  const FileSystem::GetFlags::Type plain{0};
  return {
      {"GetEntry dir", entry(dir, plain)},
      {"GetEntry dir in capitals", entry(root + "/.ORVIK_AUDIT", plain)},
      {"GetEntry dir below a parent step", entry(root + "/docs/../.orvik_audit", plain)},
      {"GetEntry log", entry(file, plain)},
      {"GetEntry log in mixed case", entry(root + "/.Orvik_Audit/LOG.json", plain)},
      {"GetEntry log through the link into it", entry(linkIn + "/log.json", plain)},
      {"GetEntry log through the link to the root", entry(root + "/docs/r/.orvik_audit/log.json", plain)},
      {"GetEntry the link followed", entry(linkIn, FileSystem::GetFlags::kFollowLinks)},
      {"FileExists log", [=](FileSystemAspects& f) { f.FileExists(Path(file)); }},
      {"FileExists log through the link", [=](FileSystemAspects& f) { f.FileExists(Path(linkIn + "/log.json")); }},
      {"DirExists dir", [=](FileSystemAspects& f) { f.DirExists(Path(dir)); }},
      {"IsDirEmpty dir", [=](FileSystemAspects& f) { f.IsDirEmpty(Path(dir)); }},
      {"ReadDir dir", [=](FileSystemAspects& f) { f.ReadDir(Path(dir)); }},
      {"ReadDir dir in capitals", [=](FileSystemAspects& f) { f.ReadDir(Path(root + "/.ORVIK_AUDIT")); }},
      {"ReadDirPartial dir", [=](FileSystemAspects& f) { f.ReadDirPartial(Path(dir), Tuple(), uint64_t{10}); }},
      {"Open log", [=](FileSystemAspects& f) { f.Close(f.Open(Path(file), DesiredAccess::kRead, {}, false)); }},
      {"Open log through the link",
       [=](FileSystemAspects& f) { f.Close(f.Open(Path(linkIn + "/log.json"), DesiredAccess::kRead, {}, false)); }},
      {"ListAttributes log", [=](FileSystemAspects& f) { f.ListAttributes(Path(file)); }},
      {"GetAttribute log",
       [=](FileSystemAspects& f) {
         MutableBuffer value(uint64_t{8});
         f.GetAttribute(Path(file), GetAttrParams{"user.x", 0, 0}, &value);
       }},
      {"GetEntriesState log", [=](FileSystemAspects& f) { f.GetEntriesState(std::vector<Path>{Path(file)}); }},
      {"GetEntryById dir", [=](FileSystemAspects& f) { f.GetEntryById(directory); }},
      {"GetEntryById log", [=](FileSystemAspects& f) { f.GetEntryById(log); }},
      {"ListAttributesById log", [=](FileSystemAspects& f) { f.ListAttributesById(log); }},
      {"Read log by its context",
       [=](FileSystemAspects& f) {
         std::string bytes(8, '\0');
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         f.Read(log, &buffer, 0);
       }},
  };
}

}  // namespace audit_reads
