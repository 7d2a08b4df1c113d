#pragma once
// ScopedEnv: sets or unsets environment variables for one test and restores them afterwards.

#include <filesystem>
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
  // A user whose folders all lie in `dir`: the home folder and the temporary folder are `dir`,
  // the roaming data folder is dir/cfg and the local one dir/data.
  void user_in(const std::filesystem::path& dir);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrel::test
