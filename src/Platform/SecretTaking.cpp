#include "Platform/SecretTaking.h"

SecureString TakeSecret(std::string&& plain) {
  SecureString secret(plain.data(), plain.size());
  PlatformInternal::CleanseMemory(plain.data(), plain.size());
  return secret;
}
