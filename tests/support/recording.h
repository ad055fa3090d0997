/*
 * Stores the texts and values reported to it in call order, so that a test can check the whole
 * sequence afterwards. A mutex in each recorder lets one thread report while another reads, and
 * readers get copies.
 */
#pragma once
// Status line and progress indicator that remember everything they were told.

#include <mutex>
#include <string>
#include <vector>

#include "engine/reporting.h"

namespace testing_support {

class RecordingStatus : public engine::StatusLine {
 public:
  void setText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Empty either when no text was set or when the latest one was empty; texts() tells the two
  // apart.
  std::string last() const {
    std::lock_guard lock(mutex_);
    return texts_.empty() ? "" : texts_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingProgress : public engine::ProgressIndicator {
 public:
  void setValue(double value) override {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
  }
  std::vector<double> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> values_;
};

}  // namespace testing_support
