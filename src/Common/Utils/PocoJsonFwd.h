// Poco's JSON value types by name, for headers that keep Poco's own headers
// out. Poco::SharedPtr is declared without its default arguments, which
// <Poco/SharedPtr.h> adds wherever it is included, so both orders of
// inclusion work. Code that uses the values includes Poco's JSON headers.
#pragma once

namespace Poco {
class ReferenceCounter;
template <class C>
class ReleasePolicy;
template <class C, class RC, class RP>
class SharedPtr;
namespace Dynamic {
class Var;
}  // namespace Dynamic
namespace JSON {
class Object;
class Array;
}  // namespace JSON
}  // namespace Poco

/// Poco::JSON::Object::Ptr.
using JsonObjectPtr =
    Poco::SharedPtr<Poco::JSON::Object, Poco::ReferenceCounter, Poco::ReleasePolicy<Poco::JSON::Object>>;
/// Poco::JSON::Array::Ptr.
using JsonArrayPtr =
    Poco::SharedPtr<Poco::JSON::Array, Poco::ReferenceCounter, Poco::ReleasePolicy<Poco::JSON::Array>>;
