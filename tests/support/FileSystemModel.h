// A model of the tree a file system should show, with random changes made on
// the file system and applied to the model as they succeed, and the walk that
// reads the whole tree back to compare. The calls go to whatever serves the
// file-system interface: a client's file-system actor by the client's
// external calls, as the kelsum client's threads make them (each bounded by
// the tests' deadline), or an object that implements it (the facade).
// Header only: it compiles in the tests that include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"

namespace fs_model {

using Path = boost::filesystem::path;

/// What one entry of the tree holds: a file's bytes, a link's target, and
/// the extended attributes of either.
struct ModelEntry {
  FsEntry::Type type = FsEntry::Type::None;
  std::string data;
  std::string target;
  std::map<std::string, std::string> attributes;

  bool operator==(const ModelEntry& other) const {
    return type == other.type && data == other.data && target == other.target && attributes == other.attributes;
  }
};

/// Full paths ("/a/b") to entries; directories hold no data.
using Tree = std::map<std::string, ModelEntry>;

inline std::string Describe(const Tree& tree) {
  std::string text;
  for (const auto& [path, entry] : tree) {
    text += path + " " + FsEntry::TypeToString(entry.type) + " " + std::to_string(entry.data.size()) + "B";
    if (!entry.target.empty()) {
      text += " -> " + entry.target;
    }
    for (const auto& [name, value] : entry.attributes) {
      text += " [" + name + "=" + value + "]";
    }
    text += "\n";
  }
  return text;
}

/// The calls the driver and the walk make. Every failure reaches the caller.
class Target {
 public:
  virtual ~Target() = default;
  virtual FileHandle Create(const Path& path) = 0;
  virtual FileHandle CreateDir(const Path& path) = 0;
  virtual FileHandle CreateLink(const Path& path, const Path& target) = 0;
  virtual FileHandle Open(const Path& path, DesiredAccess::Type access) = 0;
  virtual void Close(const FileHandle& handle) = 0;
  virtual void Write(const FileHandle& handle, uint64_t offset, const std::string& data) = 0;
  /// Up to `length` bytes from `offset`: as many as were read.
  virtual std::string Read(const FileHandle& handle, uint64_t offset, uint64_t length) = 0;
  virtual void SetEndOfFile(const Path& path, uint64_t size) = 0;
  virtual void Move(const Path& from, const Path& to) = 0;
  virtual void Delete(const Path& path) = 0;
  virtual void DeleteDir(const Path& path) = 0;
  virtual void SetAttribute(const Path& path, const std::string& name, const std::string& value) = 0;
  virtual std::vector<FsEntry> ReadDir(const Path& path) = 0;
  virtual Path ReadLink(const Path& path) = 0;
  virtual std::map<std::string, std::string> Attributes(const Path& path) = 0;
};

/// The calls of the file-system interface made through `call`, which takes a
/// member of FileSystem and its arguments and returns the member's answer.
template <typename Call>
class CallTarget final : public Target {
 public:
  explicit CallTarget(Call call) : call_(std::move(call)) {}

  FileHandle Create(const Path& path) override {
    return call_(&FileSystem::Create, path, FileSystem::LockingOptions{});
  }
  FileHandle CreateDir(const Path& path) override { return call_(&FileSystem::CreateDir, path); }
  FileHandle CreateLink(const Path& path, const Path& target) override {
    return call_(&FileSystem::CreateLink, path, target);
  }
  FileHandle Open(const Path& path, DesiredAccess::Type access) override {
    return call_(&FileSystem::Open, path, access, FileSystem::LockingOptions{}, false);
  }
  void Close(const FileHandle& handle) override { call_(&FileSystem::Close, handle); }
  void Write(const FileHandle& handle, uint64_t offset, const std::string& data) override {
    call_(&FileSystem::Write, ContextOf(handle), MemRange(data.data(), data.size()), offset);
  }
  std::string Read(const FileHandle& handle, uint64_t offset, uint64_t length) override {
    std::string bytes(length, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    bytes.resize(call_(&FileSystem::Read, ContextOf(handle), &buffer, offset));
    return bytes;
  }
  void SetEndOfFile(const Path& path, uint64_t size) override { call_(&FileSystem::SetEndOfFile, path, size); }
  void Move(const Path& from, const Path& to) override { call_(&FileSystem::Move, from, to, false); }
  void Delete(const Path& path) override { call_(&FileSystem::Delete, path); }
  void DeleteDir(const Path& path) override { call_(&FileSystem::DeleteDir, path); }
  void SetAttribute(const Path& path, const std::string& name, const std::string& value) override {
    call_(&FileSystem::SetAttribute, path, SetAttrParams{name, 0, 0, 0},
          MemRange(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  }
  std::vector<FsEntry> ReadDir(const Path& path) override { return call_(&FileSystem::ReadDir, path); }
  Path ReadLink(const Path& path) override { return call_(&FileSystem::ReadLink, path); }
  std::map<std::string, std::string> Attributes(const Path& path) override {
    std::map<std::string, std::string> attributes;
    for (const ListAttrElem& element : call_(&FileSystem::ListAttributes, path)) {
      MutableBuffer value;
      const GetAttrOutcome outcome =
          call_(&FileSystem::GetAttribute, path, GetAttrParams{element.name, 0, 0}, &value);
      if (outcome.found) {
        const MemRange range = value.GetRange();
        attributes[element.name] = std::string(reinterpret_cast<const char*>(range.Data()), range.Size());
      }
    }
    return attributes;
  }

 private:
  static FileContext ContextOf(const FileHandle& handle) {
    return FileContext{handle.linkId, handle.fileId, handle.snapshotId, handle.handle};
  }

  Call call_;
};

/// A client's file-system actor, by the client's own bounded calls
/// (`client.Call(member, args...)`, as fs_test::FsClient makes them): a call
/// the actor never answers fails the test instead of hanging it.
template <typename Client>
auto ClientTarget(Client& client) {
  auto call = [&client](auto method, auto&&... args) {
    return client.Call(method, std::forward<decltype(args)>(args)...);
  };
  return CallTarget<decltype(call)>(std::move(call));
}

/// An object that implements the file-system interface, called directly.
inline auto InterfaceTarget(FileSystem& fs) {
  auto call = [&fs](auto method, auto&&... args) { return (fs.*method)(std::forward<decltype(args)>(args)...); };
  return CallTarget<decltype(call)>(std::move(call));
}

/// Opens the file for reading, reads it whole in `chunk`-byte reads and
/// closes it.
inline std::string ReadFile(Target& fs, const Path& path, uint64_t chunk) {
  const FileHandle handle = fs.Open(path, DesiredAccess::kRead);
  std::string bytes;
  try {
    // Until a read comes back short: the answer says where the end is.
    for (;;) {
      const std::string piece = fs.Read(handle, bytes.size(), chunk);
      bytes += piece;
      if (piece.size() < chunk) {
        break;
      }
    }
  } catch (...) {
    fs.Close(handle);
    throw;
  }
  fs.Close(handle);
  return bytes;
}

/// Creates the file, writes `data` at 0 and closes it.
inline void WriteFile(Target& fs, const Path& path, const std::string& data) {
  const FileHandle handle = fs.Create(path);
  try {
    fs.Write(handle, 0, data);
  } catch (...) {
    fs.Close(handle);
    throw;
  }
  fs.Close(handle);
}

/// The tree as the file system shows it: every entry below the root, files
/// read whole in `chunk`-byte reads.
inline Tree Walk(Target& fs, uint64_t chunk) {
  Tree tree;
  std::vector<std::string> directories{""};
  while (!directories.empty()) {
    const std::string directory = directories.back();
    directories.pop_back();
    const Path listed = directory.empty() ? Path("/") : Path(directory);
    for (const FsEntry& child : fs.ReadDir(listed)) {
      const std::string path = directory + "/" + child.name;
      ModelEntry entry;
      entry.type = child.type;
      switch (child.type) {
        case FsEntry::Type::Dir:
          directories.push_back(path);
          break;
        case FsEntry::Type::File:
          entry.data = ReadFile(fs, path, chunk);
          break;
        case FsEntry::Type::Link:
          entry.target = fs.ReadLink(path).generic_string();
          break;
        default:
          break;
      }
      entry.attributes = fs.Attributes(path);
      tree[path] = std::move(entry);
    }
  }
  return tree;
}

/// Random operations on one file system, applied to the model as they
/// succeed. Names are lower case: the kelsum compares names without letter
/// case. Sizes cross the block boundaries of `blockSize` now and then.
class Driver {
 public:
  /// Every name the driver makes begins with `namePrefix`: drivers of
  /// different prefixes changing one model never make the same name.
  Driver(Tree& model, uint32_t seed, uint64_t blockSize, std::string namePrefix = {})
      : model_(model), random_(seed), blockSize_(blockSize), namePrefix_(std::move(namePrefix)) {}

  void RunOne(Target& fs) {
    switch (Pick(10)) {
      case 0:
        CreateFile(fs);
        break;
      case 1:
        CreateDir(fs);
        break;
      case 2:
      case 3:
        WriteAt(fs);
        break;
      case 4:
        Truncate(fs);
        break;
      case 5:
        Rename(fs);
        break;
      case 6:
        MoveToOtherDir(fs);
        break;
      case 7:
        Delete(fs);
        break;
      case 8:
        SetAttribute(fs);
        break;
      default:
        CreateLink(fs);
        break;
    }
  }

 private:
  uint64_t Pick(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_); }

  std::string RandomBytes(uint64_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(Pick(256));
    }
    return bytes;
  }

  /// A name no entry of the model has anywhere, so that a move never meets
  /// an entry of the same name.
  std::string NewName(const char* stem) { return namePrefix_ + stem + std::to_string(++counter_); }

  std::vector<std::string> Of(FsEntry::Type type) const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : model_) {
      if (entry.type == type) {
        paths.push_back(path);
      }
    }
    return paths;
  }

  std::string AnyDirectory() {
    std::vector<std::string> directories = Of(FsEntry::Type::Dir);
    directories.push_back("");
    return directories[Pick(directories.size())];
  }

  uint64_t RandomSize() { return Pick(4) == 0 ? Pick(3 * blockSize_) : Pick(2000); }

  void CreateFile(Target& fs) {
    const std::string path = AnyDirectory() + "/" + NewName("f");
    const std::string data = RandomBytes(RandomSize());
    WriteFile(fs, path, data);
    model_[path] = ModelEntry{FsEntry::Type::File, data, {}, {}};
  }

  void CreateDir(Target& fs) {
    const std::string path = AnyDirectory() + "/" + NewName("d");
    fs.Close(fs.CreateDir(path));
    model_[path] = ModelEntry{FsEntry::Type::Dir, {}, {}, {}};
  }

  void CreateLink(Target& fs) {
    const std::string path = AnyDirectory() + "/" + NewName("l");
    const std::string target = "target" + std::to_string(Pick(100));
    fs.Close(fs.CreateLink(path, target));
    model_[path] = ModelEntry{FsEntry::Type::Link, {}, target, {}};
  }

  void WriteAt(Target& fs) {
    const std::vector<std::string> files = Of(FsEntry::Type::File);
    if (files.empty()) {
      return CreateFile(fs);
    }
    const std::string& path = files[Pick(files.size())];
    ModelEntry& entry = model_[path];
    const uint64_t offset = Pick(entry.data.size() + blockSize_);
    const std::string data = RandomBytes(1 + Pick(blockSize_));
    const FileHandle handle = fs.Open(path, DesiredAccess::kRead | DesiredAccess::kWrite);
    fs.Write(handle, offset, data);
    fs.Close(handle);
    if (entry.data.size() < offset + data.size()) {
      entry.data.resize(offset + data.size(), '\0');
    }
    entry.data.replace(offset, data.size(), data);
  }

  void Truncate(Target& fs) {
    const std::vector<std::string> files = Of(FsEntry::Type::File);
    if (files.empty()) {
      return CreateFile(fs);
    }
    const std::string& path = files[Pick(files.size())];
    ModelEntry& entry = model_[path];
    const uint64_t size = Pick(entry.data.size() + blockSize_);
    fs.SetEndOfFile(Path(path), size);
    entry.data.resize(size, '\0');
  }

  /// The entry and everything below it, moved in the model.
  void MoveInModel(const std::string& from, const std::string& to) {
    Tree moved;
    for (auto it = model_.begin(); it != model_.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = model_.erase(it);
      } else {
        ++it;
      }
    }
    model_.merge(moved);
  }

  std::string AnyEntry() {
    if (model_.empty()) {
      return {};
    }
    auto it = model_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(Pick(model_.size())));
    return it->first;
  }

  static std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

  void Rename(Target& fs) {
    const std::string from = AnyEntry();
    if (from.empty()) {
      return CreateFile(fs);
    }
    const std::string to = ParentOf(from) + "/" + NewName("r");
    fs.Move(Path(from), Path(to));
    MoveInModel(from, to);
  }

  void MoveToOtherDir(Target& fs) {
    const std::string from = AnyEntry();
    const std::string directory = AnyDirectory();
    // Not into itself or below itself.
    if (from.empty() || directory == from || directory.rfind(from + "/", 0) == 0) {
      return CreateDir(fs);
    }
    const std::string to = directory + "/" + NewName("m");
    fs.Move(Path(from), Path(to));
    MoveInModel(from, to);
  }

  void Delete(Target& fs) {
    const std::string path = AnyEntry();
    if (path.empty()) {
      return CreateFile(fs);
    }
    if (model_[path].type != FsEntry::Type::Dir) {
      fs.Delete(Path(path));
      model_.erase(path);
      return;
    }
    // Only an empty directory is deleted: its contents go first, deepest
    // first (the model's reverse order lists children after parents).
    std::vector<std::string> below;
    for (const auto& [entry, value] : model_) {
      if (entry.rfind(path + "/", 0) == 0) {
        below.push_back(entry);
      }
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      if (model_[*it].type == FsEntry::Type::Dir) {
        fs.DeleteDir(Path(*it));
      } else {
        fs.Delete(Path(*it));
      }
      model_.erase(*it);
    }
    fs.DeleteDir(Path(path));
    model_.erase(path);
  }

  void SetAttribute(Target& fs) {
    const std::string path = AnyEntry();
    if (path.empty()) {
      return CreateFile(fs);
    }
    const std::string name = "user.a" + std::to_string(Pick(3));
    const std::string value = "v" + std::to_string(Pick(1000));
    fs.SetAttribute(Path(path), name, value);
    model_[path].attributes[name] = value;
  }

  Tree& model_;
  std::mt19937 random_;
  uint64_t blockSize_;
  std::string namePrefix_;
  uint64_t counter_ = 0;
};

}  // namespace fs_model
