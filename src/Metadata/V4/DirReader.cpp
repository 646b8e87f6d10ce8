/*
 * Turns one stored directory entry into its plain name and key, using the key of the directory
 * that holds it. ParseEntry works on a whole record and checks the name against the record key,
 * while DecryptEntryName opens a lone name with a nonce supplied by the caller and makes no such
 * check.
 */
#include "Metadata/V4/DirReader.h"

#include <cstring>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace V4 {

ParsedEntry DirReader::ParseEntry(const ConstTuple& key, const ConstTuple& value, const SecureString& directoryKey) {
  ParsedEntry parsed;
  MutableBuffer encryptedName;
  MutableBuffer wrappedKey;
  KvValueOutputs out;
  out.encryptedName = &encryptedName;
  out.linkId = &parsed.linkId;
  out.type = &parsed.type;
  out.wrappedEntryKey = &wrappedKey;
  // The entry's fields sit in the first element of the value; the parser writes them through the
  // pointers set above.
  members_.nodeHelper->Fwd().ParseValue(ConstTuple(KvElementAt(value, 0)), out);
  parsed.fileId = FileId(parsed.linkId);
  const MemRange nameHash = KvElementAt(key, 2).GetMemRange();
  // The nonce is not read from the value but widened to 12 bytes from the name hash in the key, so
  // a value cannot be opened without its key.
  const AESCryptoParams sealing{directoryKey, WidenIdTo12Bytes(nameHash)};
  parsed.name = members_.crypto->Decrypt(encryptedName.GetRange(), sealing);
  // A record is refused before its key is opened: its name must be the one
  // its key was made from.
  const MutableBuffer hash = members_.crypto->HashName(parsed.name, directoryKey);
  // Lengths are compared first, so memcmp never reads past the shorter hash.
  if (hash.Size() != nameHash.Size() || std::memcmp(hash.Data(), nameHash.Data(), hash.Size()) != 0) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
  parsed.nameKey = members_.crypto->DecryptSecure(wrappedKey.GetRange(), sealing);
  return parsed;
}

bool DirReader::DecryptEntryName(const LinkId& /*link*/, const FileId& /*file*/, const std::string& encryptedName,
                                 const std::string& nonce, const SecureString& directoryKey, std::string& name) {
  // Returning here makes a missing directory key an ordinary result instead of an exception from
  // the crypto context.
  if (directoryKey.empty()) {
    return false;
  }
  name = members_.crypto->Decrypt(MemRange(encryptedName.data(), encryptedName.size()),
                                  AESCryptoParams{directoryKey, nonce});
  return true;
}

}  // namespace V4
