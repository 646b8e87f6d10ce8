#include "Actors/TcpTransport/TcpConnectionBase.h"

TcpConnectionBase::~TcpConnectionBase() = default;
