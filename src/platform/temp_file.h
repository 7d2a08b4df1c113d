#pragma once
// TempFile: a file of ours in the system temporary folder, removed when its owner goes away.
//
// The name is the given prefix, a fresh version 4 UUID and the given suffix; the file is created
// exclusively with mode 0600, so concurrent users never share a file and nothing someone else
// placed under that name (a file or a link) is ever written through.

#include "base/owned_path.h"
#include "base/sys_result.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace kestrel::platform {

class TempFile {
 public:
  // Creates "<prefix><uuid><suffix>" in the temporary folder and writes every byte of `bytes`
  // to it. On any failure nothing is left behind.
  static SysResult<TempFile> write(std::string_view prefix, std::string_view suffix, std::span<const std::byte> bytes);

  TempFile() = default;  // owns nothing

  // Empty when this owns nothing.
  const std::filesystem::path& path() const { return file_.path(); }
  // Removes the file now (errors ignored); afterwards this owns nothing.
  void remove() noexcept { file_.remove(); }

 private:
  explicit TempFile(std::filesystem::path path) : file_(std::move(path)) {}
  OwnedPath file_;
};

}  // namespace kestrel::platform
