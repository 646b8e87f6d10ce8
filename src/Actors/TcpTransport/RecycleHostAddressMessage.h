// The message that re-targets a TCP actor reference to another address.
#pragma once

#include <string>
#include <utility>

#include "Actors/Message.h"

/// Told by the rendezvous client to its service reference: a TCP actor
/// reference that receives it does not send it but binds itself to the
/// address it carries (a whole actor address), starting afresh on a new host.
class RecycleHostAddressMessage : public Message {
 public:
  static constexpr const char* kName = "$$$RecycleHostAddressMessage";

  explicit RecycleHostAddressMessage(std::string address) : address_(std::move(address)) {}

  std::string GetName() const override { return kName; }
  const std::string& GetAddress() const { return address_; }

 private:
  const std::string address_;
};
