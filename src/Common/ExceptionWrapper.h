// Every exception the system throws carries where it was thrown. A throw
// site builds a domain exception E and throws ExceptionWrapper<E>, which is
// an E (so handlers catch it by E or any base of E) and also an
// ExceptionWrapperBase holding the throw site and extra values.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <list>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace boost::filesystem {
class path;
}

class ExceptionDetails {
 public:
  // Which text reports a captured wrapped exception: 1 the detailed text,
  // anything else the original message.
  enum class Level : uint8_t { Original = 0, Detailed = 1 };

  ExceptionDetails() = default;
  ExceptionDetails(const ExceptionDetails&) = default;
  ExceptionDetails& operator=(const ExceptionDetails&) = default;
  virtual ~ExceptionDetails() = default;

  // Builds the brief or detailed text into the cache and returns it. Never
  // throws: on failure the previous cache is returned unchanged.
  const std::string& BuildMessage(const char* originalMessage, bool detailed) const noexcept;

  const std::string& TypeName() const { return typeName_; }
  const char* Function() const { return function_; }
  const char* File() const { return file_; }
  int32_t Line() const { return line_; }
  const std::list<std::string>& AdditionalArguments() const { return additionalArguments_; }

 protected:
  mutable std::string cachedMessage_;
  std::string typeName_;
  const char* function_ = nullptr;  // static text, not owned
  const char* file_ = nullptr;      // static text, not owned
  int32_t line_ = 0;
  std::list<std::string> additionalArguments_;
};

class ExceptionWrapperBase : public ExceptionDetails {
 public:
  ~ExceptionWrapperBase() override = default;

  // The returned pointers stay valid until the next text operation on the
  // same object: each call rebuilds the cache.
  virtual const char* GetDetailedMessage() const noexcept = 0;
  virtual const char* GetMessage() const noexcept = 0;
  virtual const char* GetOriginalMessage() const noexcept = 0;
  // Captures a fresh copy of the wrapper with its full type, so a handler
  // on another thread can catch it by E.
  virtual std::exception_ptr ToExceptionPtr() const = 0;

 protected:
  ExceptionWrapperBase() = default;
  ExceptionWrapperBase(const ExceptionWrapperBase&) = default;
  ExceptionWrapperBase& operator=(const ExceptionWrapperBase&) = default;
};

// ---- Texts of values --------------------------------------------------------

template <typename T>
std::string StreamToString(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// The text of one extra value of a wrapped exception. Types that need their
// own rendering declare an overload next to themselves; it is found by ADL.
std::string ExceptionArgumentText(const std::string& value);
std::string ExceptionArgumentText(std::string_view value);
std::string ExceptionArgumentText(const char* value);
std::string ExceptionArgumentText(bool value);
// An 8-bit value is written as the character with that code.
std::string ExceptionArgumentText(unsigned char value);
std::string ExceptionArgumentText(char value);
std::string ExceptionArgumentText(const std::filesystem::path& value);
std::string ExceptionArgumentText(const boost::filesystem::path& value);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, unsigned char>) std::string
    ExceptionArgumentText(T value) {
  return std::to_string(value);
}

namespace exception_detail {

template <typename T>
std::string ArgumentText(const T& value) {
  if constexpr (requires { ExceptionArgumentText(value); }) {
    return ExceptionArgumentText(value);
  } else {
    return StreamToString(value);
  }
}

// The run-time type name as the platform reports it, undemangled, without
// a leading '*'.
std::string RawTypeName(const std::type_info& type);

}  // namespace exception_detail

// ---- The wrapper ------------------------------------------------------------

template <typename E>
class ExceptionWrapper : public E, public ExceptionWrapperBase {
 public:
  template <typename... Args>
  ExceptionWrapper(const E& source, const char* throwFunction, const char* throwFile, int32_t throwLine,
                   const Args&... extras)
      : E(source) {
    // Rewrapping keeps the source's extra values; the throw site is the new one.
    if (const auto* details = dynamic_cast<const ExceptionDetails*>(&source)) {
      additionalArguments_ = details->AdditionalArguments();
    }
    typeName_ = exception_detail::RawTypeName(typeid(source));
    function_ = throwFunction;
    file_ = throwFile;
    line_ = throwLine;
    (additionalArguments_.push_back(exception_detail::ArgumentText(extras)), ...);
  }

  ExceptionWrapper(const ExceptionWrapper&) = default;
  ExceptionWrapper& operator=(const ExceptionWrapper&) = default;
  ~ExceptionWrapper() override = default;

  const char* what() const noexcept override { return GetDetailedMessage(); }

  const char* GetDetailedMessage() const noexcept override { return BuildMessage(E::what(), true).c_str(); }
  const char* GetMessage() const noexcept override { return BuildMessage(E::what(), false).c_str(); }
  const char* GetOriginalMessage() const noexcept override { return E::what(); }

  std::exception_ptr ToExceptionPtr() const override {
    try {
      return std::make_exception_ptr(*this);
    } catch (...) {
      return std::current_exception();
    }
  }
};

namespace exception_detail {

// Rethrowing through the macro with a caught wrapper must wrap its domain
// exception again, not nest a wrapper inside a wrapper.
template <typename T>
struct DomainOf {
  using type = T;
};
template <typename E>
struct DomainOf<ExceptionWrapper<E>> {
  using type = E;
};

}  // namespace exception_detail

#define ORVIK_THROW(exception, ...)                                                                         \
  throw ::ExceptionWrapper<typename ::exception_detail::DomainOf<std::decay_t<decltype(exception)>>::type>( \
      (exception), __PRETTY_FUNCTION__, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// What ORVIK_THROW would throw here, captured instead of thrown: for a failure
// handed on to a promise or a waiter.
#define ORVIK_MAKE_EXCEPTION_PTR(exception, ...)                                                          \
  std::make_exception_ptr(                                                                                \
      ::ExceptionWrapper<typename ::exception_detail::DomainOf<std::decay_t<decltype(exception)>>::type>( \
          (exception), __PRETTY_FUNCTION__, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))

// ---- Texts of captured exceptions -------------------------------------------

// The one-text description of a captured exception of any kind, after prefix.
std::string ExceptionToString(const std::exception_ptr& exception, const std::string& prefix,
                              ExceptionDetails::Level level);

// ExceptionToString of the exception being handled; call inside a handler.
std::string CurrentExceptionToString(const std::string& prefix, ExceptionDetails::Level level);

// The brief text of a wrapped exception, else the exception's message.
inline const char* GetExceptionMessage(const std::exception& e) {
  if (const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e)) {
    return wrapper->GetMessage();
  }
  return e.what();
}

// The bare message, for callers outside the system.
inline const char* GetOriginalExceptionMessage(const std::exception& e) {
  if (const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e)) {
    return wrapper->GetOriginalMessage();
  }
  return e.what();
}
