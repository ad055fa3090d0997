#pragma once
// An environment variable changed for a test's lifetime, then put back as it was.

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace testing_support {

class ChangedVariable {
 public:
  ChangedVariable(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::environmentVariable(name_)) {
    platform::setEnvironmentVariable(name_, value);
  }
  ~ChangedVariable() { platform::setEnvironmentVariable(name_, saved_); }
  ChangedVariable(const ChangedVariable&) = delete;
  ChangedVariable& operator=(const ChangedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testing_support
