// The process-wide map from the type id that a frame carries to the class of
// message it stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

class Message;

/// Maps the 16-bit type id of every message class that crosses a process
/// boundary to a factory of that class, so that a receiver can make the right
/// message before parsing its bytes into it.
///
/// Filled during static initialisation (each serialisable message class
/// registers itself from its header) and only read afterwards: reads take no
/// lock, which is safe because registration ends before any thread can receive
/// a message. Registering at run time while other threads read is not allowed.
class MessageTypeRegistry {
 public:
  using TypeId = int16_t;
  using Factory = std::function<Message*()>;

  /// The one registry of the process, made on first use (also from static
  /// initialisers of other units) and destroyed at process exit.
  static MessageTypeRegistry& Instance();

  MessageTypeRegistry(const MessageTypeRegistry&) = delete;
  MessageTypeRegistry& operator=(const MessageTypeRegistry&) = delete;

  /// Stores a factory of default-constructed T under `typeId`, replacing any
  /// earlier one without complaint (units that register the same class again
  /// are harmless).
  template <class T>
  void RegisterType(TypeId typeId) {
    factories_[typeId] = []() -> Message* { return new T(); };
  }

  /// A new message of the class registered under `typeId`, owned by the
  /// caller; null, after an error line on the root logger, when the id is not
  /// registered.
  Message* Create(TypeId typeId) const;

  bool IsRegistered(TypeId typeId) const;

 private:
  MessageTypeRegistry() = default;
  ~MessageTypeRegistry() = default;

  std::map<TypeId, Factory> factories_;
};
