#pragma once
// Captures what the default logger writes while it lives.

#include <memory>
#include <string>
#include <vector>

namespace quorvella_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level: message" lines, oldest first.
  std::vector<std::string> lines() const;
  // How many captured messages equal `message` exactly.
  int count(const std::string& message) const;

 private:
  std::shared_ptr<void> sink_;
};

}  // namespace quorvella_test
