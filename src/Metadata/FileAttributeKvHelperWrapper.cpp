/*
 * Joins three collaborators to translate attribute records: the record helper knows the layouts,
 * the crypto manager finds the key of a link, and the stream reader fetches values kept outside
 * the record. Decoding runs through ParseValue, which yields plain bytes or a stream id;
 * PlainBytes builds on it and resolves the stream too, and serves both ParseRecord and
 * ParseEntryValue. ParseNameAndSize goes its own way so that it needs no key.
 */
#include "Metadata/FileAttributeKvHelperWrapper.h"

#include <string>
#include <utility>

#include "Crypto/AESCrypto.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/Helpers/SetAttribute.h"

FileAttributeKvHelperWrapperBase::~FileAttributeKvHelperWrapperBase() = default;

FileAttributeKvHelperWrapper::FileAttributeKvHelperWrapper(FsCryptoContextBase& context,
                                                           DataStreamReaderBase& reader, KelsumVersion version)
    : context_(context),
      reader_(reader),
      records_(AttributeKvHelperBase::Create(version)),
      keys_(AttributeCryptoManagerBase::Create(context, version)) {}

FileAttributeKvHelperWrapper::~FileAttributeKvHelperWrapper() = default;

Tuple FileAttributeKvHelperWrapper::MakeKey(const FileId& entry, const std::string& name,
                                            AttributeVisibility visibility) const {
  return records_->MakeAttributeKey(FsEntryAttribute{entry, name, visibility});
}

// No IV is passed in: Encrypt returns the one it used, and it is stored as the record's header,
// from which ParseValue takes it back. An empty range becomes an empty string without its data
// pointer being touched.
Tuple FileAttributeKvHelperWrapper::MakeInlineValue(const SetAttributeHelper& request, MemRange bytes) const {
  AESCryptoParams params;
  params.key = keys_->GetCryptoKey(request.GetLinkId());
  const AESEncryptedData encrypted =
      context_.Encrypt(bytes.Size() == 0 ? std::string() : std::string(bytes.Data(), bytes.Size()), params);
  return records_->MakeAttributeValue(encrypted.iv, encrypted.data.GetRange());
}

Tuple FileAttributeKvHelperWrapper::MakeStreamValue(const FileId& stream) const {
  return records_->MakeAttributeValue(stream);
}

void FileAttributeKvHelperWrapper::ParseRecord(const ConstTuple& key, const ConstTuple& value, const LinkId& link,
                                               FsEntryAttribute& attribute, MutableBuffer* out) const {
  records_->ParseAttributeKey(key, attribute);
  // In both cases `out` is left as it was, not cleared, so a caller should pass a fresh buffer.
  if (out == nullptr || value.DataSize() == 0) {
    return;
  }
  *out = PlainBytes(value, link);
}

// Uses the entry's link to find the key, so the entry's linkId must be set before this is called.
MutableBuffer FileAttributeKvHelperWrapper::ParseEntryValue(const ConstTuple& stored, const FsEntry& entry) const {
  return PlainBytes(stored, entry.linkId);
}

MutableBuffer FileAttributeKvHelperWrapper::PlainBytes(const ConstTuple& value, const LinkId& link) const {
  AttributeValue decoded;
  ParseValue(value, link, decoded);
  // The bytes are moved out of the local variant, which saves a copy; the other alternative is a
  // stream id.
  if (auto* bytes = std::get_if<MutableBuffer>(&decoded)) {
    return std::move(*bytes);
  }
  MutableBuffer out;
  reader_.Read(DataStreamReadRequest{std::get<FileId>(decoded), 0, false}, &out);
  return out;
}

void FileAttributeKvHelperWrapper::ParseNameAndSize(const ConstTuple& key, const ConstTuple& value,
                                                    FsEntryAttribute& attribute, uint64_t& size) const {
  FsEntryAttributeValue typed;
  records_->ParseAttributeKeyValue(key, value, attribute, typed);
  size = 0;
  // An empty value has size 0 and must return here, before the typed value is examined.
  if (value.DataSize() == 0) {
    return;
  }
  if (const auto* stream = std::get_if<FileId>(&typed)) {
    size = reader_.GetSize(*stream);
    return;
  }
  // The stored ciphertext carries no tag: it is as long as the plain value.
  size = std::get<FsEntryAttributeInline>(typed).data.Size();
}

void FileAttributeKvHelperWrapper::ParseKey(const ConstTuple& key, FsEntryAttribute& attribute) const {
  records_->ParseAttributeKey(key, attribute);
}

void FileAttributeKvHelperWrapper::ParseValue(const ConstTuple& value, const LinkId& link,
                                              AttributeValue& out) const {
  FsEntryAttributeValue typed;
  records_->ParseAttributeValue(value, typed);
  // A stream value returns before the key lookup, so naming the stream works without the link's
  // key.
  if (const auto* stream = std::get_if<FileId>(&typed)) {
    out = *stream;
    return;
  }
  const FsEntryAttributeInline& encrypted = std::get<FsEntryAttributeInline>(typed);
  AESCryptoParams params;
  params.key = keys_->GetCryptoKey(link);
  // The stored header is the IV the value was encrypted with; decryption needs exactly these
  // bytes.
  params.iv.assign(encrypted.header.Data(), encrypted.header.Size());
  const std::string plain = context_.Decrypt(encrypted.data, params);
  out = MutableBuffer(MemRange(plain.data(), plain.size()));
}

MutableBufferPair FileAttributeKvHelperWrapper::MakeNodeRange(const FileId& entry) const {
  return records_->MakeAttributesRange(entry);
}

MutableBufferPair FileAttributeKvHelperWrapper::MakeNameRange(const FileId& entry, const std::string& name) const {
  return records_->MakeAttributeRange(entry, name);
}

bool FileAttributeKvHelperWrapper::IsAttributeKey(const ConstTuple& key) const {
  return records_->IsAttributeKey(key);
}
