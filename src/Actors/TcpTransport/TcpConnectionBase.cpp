#include "Actors/TcpTransport/TcpConnectionBase.h"

#include "Actors/TcpTransport/TcpMessage.h"

TcpConnectionBase::~TcpConnectionBase() = default;

std::string TcpConnectionBase::GetRefusal() const { return std::string(); }

std::string TcpConnectionBase::GetConnectRefusal() const { return std::string(); }

void TcpConnectionBase::SendMessage(std::unique_ptr<TcpMessage> message) {
  std::vector<std::unique_ptr<TcpMessage>> batch;
  batch.push_back(std::move(message));
  SendMessages(std::move(batch));
}
