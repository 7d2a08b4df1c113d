#pragma once
// ScopedEnv: sets or unsets environment variables for one test and restores them afterwards.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrel::test
