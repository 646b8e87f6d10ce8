#include "FileSystem/Actor/LockedWritesRecord.h"

#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/Unix/FileReplace.h"

LockedWritesRecord::LockedWritesRecord(boost::filesystem::path path) : path_(std::move(path)) {}

const std::set<FileId>& LockedWritesRecord::Load() {
  files_.clear();
  if (path_.empty()) {
    return files_;
  }
  std::ifstream in(path_.string());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      continue;
    }
    try {
      files_.insert(FileId::FromString(line));
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(logger_, "The record of files written under a lock "
                                     << path_.string() << " names no file in \"" << line << "\": " << e.what());
    }
  }
  return files_;
}

int LockedWritesRecord::Write() {
  if (path_.empty()) {
    return 0;
  }
  std::ostringstream text;
  for (const FileId& file : files_) {
    text << file.ToString() << '\n';
  }
  const FileReplaceResult written = ReplaceFileContents(path_, text.str());
  if (!written) {
    ORVIK_LOG_ERROR(logger_, "Could not write the record of files written under a lock "
                                 << path_.string() << ": " << std::strerror(written.error));
  }
  return written.error;
}

void LockedWritesRecord::Add(const FileId& file) {
  if (!files_.insert(file).second) {
    return;
  }
  if (const int error = Write(); error != 0) {
    files_.erase(file);
    ORVIK_THROW(SystemException(error), "Could not record the file written under its lock", file);
  }
}

void LockedWritesRecord::Remove(const FileId& file) {
  if (files_.erase(file) != 0) {
    static_cast<void>(Write());
  }
}

void LockedWritesRecord::Clear() {
  if (files_.empty()) {
    return;
  }
  files_.clear();
  static_cast<void>(Write());
}
