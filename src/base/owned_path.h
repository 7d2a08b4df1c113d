#pragma once
// OwnedPath: a file path owned for the length of a use; the file is removed (errors ignored)
// when the owner goes away or calls remove(). Moving hands the file to the new owner.

#include <filesystem>
#include <utility>

namespace kestrel {

class OwnedPath {
 public:
  OwnedPath() = default;
  explicit OwnedPath(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedPath(OwnedPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedPath& operator=(OwnedPath&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  OwnedPath(const OwnedPath&) = delete;
  OwnedPath& operator=(const OwnedPath&) = delete;
  ~OwnedPath() { remove(); }

  // Empty when there is no file.
  const std::filesystem::path& path() const { return path_; }
  void remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrel
