// The refusals of setting values. Each carries the target and name of the
// refused setting and a dotted error key that the local REST API reports to
// its caller ("Setting.Validation.Generic", ".NegativeValue",
// ".NonNumericValue").
// A handler of InvalidArgumentException catches all three.
#pragma once

#include <string>
#include <utility>

#include "Common/Exceptions.h"

class SettingValidationFailedException : public InvalidArgumentException {
 public:
  SettingValidationFailedException(std::string settingTarget, std::string settingName, const std::string& message,
                                   std::string settingErrorKey)
      : InvalidArgumentException(message),
        target(std::move(settingTarget)),
        name(std::move(settingName)),
        errorKey(std::move(settingErrorKey)) {}

  std::string target;
  std::string name;
  std::string errorKey;
};

/// "Invalid value! Negative values are not supported."
class SettingNegativeValueException : public SettingValidationFailedException {
 public:
  SettingNegativeValueException(std::string settingTarget, std::string settingName)
      : SettingValidationFailedException(std::move(settingTarget), std::move(settingName),
                                         "Invalid value! Negative values are not supported.",
                                         "Setting.Validation.NegativeValue") {}
};

/// "Invalid value! Numeric conversion failed for '<value>'."
class SettingNonNumericValueException : public SettingValidationFailedException {
 public:
  SettingNonNumericValueException(std::string settingTarget, std::string settingName, const std::string& value)
      : SettingValidationFailedException(std::move(settingTarget), std::move(settingName),
                                         "Invalid value! Numeric conversion failed for '" + value + "'.",
                                         "Setting.Validation.NonNumericValue") {}
};
