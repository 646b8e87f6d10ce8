#include "Common/ExceptionWrapper.h"

#include <boost/filesystem/path.hpp>

const std::string& ExceptionDetails::BuildMessage(const char* originalMessage, bool detailed) const noexcept {
  if (function_ == nullptr || file_ == nullptr) {
    return cachedMessage_;
  }
  try {
    std::ostringstream text;
    if (detailed) {
      text << "Exception in " << file_ << ":" << line_ << "\n"
           << "Function: " << function_ << "\n"
           << "Type: " << typeName_ << "\n"
           << "What: " << originalMessage << "\n";
    } else {
      text << originalMessage << "\n";
    }
    if (!additionalArguments_.empty()) {
      text << "Additional arguments: ";
      const char* separator = "";
      for (const auto& argument : additionalArguments_) {
        text << separator << argument;
        separator = ", ";
      }
      text << "\n";
    }
    cachedMessage_ = text.str();
  } catch (...) {
    // Out of memory while reporting an error: the previous text is all we have.
  }
  return cachedMessage_;
}

std::string ExceptionArgumentText(const std::string& value) { return value; }
std::string ExceptionArgumentText(std::string_view value) { return std::string(value); }
std::string ExceptionArgumentText(const char* value) { return value ? value : ""; }
std::string ExceptionArgumentText(bool value) { return value ? "1" : "0"; }
std::string ExceptionArgumentText(unsigned char value) { return std::string(1, char(value)); }
std::string ExceptionArgumentText(char value) { return std::string(1, value); }

namespace {

// The quoting of the path library's stream output: double quotes around the
// text, '&' as the escape of '"' and '&'.
std::string QuotedPath(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    if (c == '"' || c == '&') {
      quoted += '&';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::string ExceptionArgumentText(const std::filesystem::path& value) { return QuotedPath(value.string()); }

std::string ExceptionArgumentText(const boost::filesystem::path& value) { return QuotedPath(value.string()); }

namespace exception_detail {

std::string RawTypeName(const std::type_info& type) {
  const char* name = type.name();
  if (*name == '*') {
    ++name;
  }
  return name;
}

}  // namespace exception_detail

std::string ExceptionToString(const std::exception_ptr& exception, const std::string& prefix,
                              ExceptionDetails::Level level) {
  if (!exception) {
    // Rethrowing an empty handle is undefined; report it like a foreign object.
    return prefix + "unknown type";
  }
  try {
    std::rethrow_exception(exception);
  } catch (const ExceptionWrapperBase& wrapper) {
    return prefix + (level == ExceptionDetails::Level::Detailed ? wrapper.GetDetailedMessage()
                                                                : wrapper.GetOriginalMessage());
  } catch (const std::exception& e) {
    return prefix + e.what();
  } catch (const std::string& text) {
    return prefix + text;
  } catch (...) {
    return prefix + "unknown type";
  }
}

std::string CurrentExceptionToString(const std::string& prefix, ExceptionDetails::Level level) {
  return ExceptionToString(std::current_exception(), prefix, level);
}
