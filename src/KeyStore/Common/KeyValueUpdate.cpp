#include "KeyStore/Common/KeyValueUpdate.h"

#include <sstream>

#include "Common/Utils/TextUtils.h"

std::string KeyValueUpdate::ToString(const KeyValueUpdate& update) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(update.value.Data());
  return "KeyValueUpdate1(" + std::string(update.operation == KeyStoreOperation::Put ? "PUT" : "DELETE") + ", " +
         update.key.ToString() + " -> (" + FormatHexBytes(bytes, bytes + update.value.DataSize(), true, 0) + "), " +
         update.version.ToString() + ")";
}

namespace {

// Updates reach conflict logs from other clients: their bytes are walked
// only once they have passed IsValid.
std::string TupleText(const Tuple& tuple) { return tuple.IsValid() ? tuple.ToString() : "(__invalid__)"; }

}  // namespace

std::string KeyValueUpdateToString(const KeyValueUpdate& update) {
  std::ostringstream text;
  text << "KeyValueUpdate2(" << (update.operation == KeyStoreOperation::Put ? "PUT" : "DELETE") << ", "
       << TupleText(update.key) << " -> " << TupleText(update.value) << ", " << update.version.ToString() << ")";
  return text.str();
}
