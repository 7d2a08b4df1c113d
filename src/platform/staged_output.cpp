#include "platform/staged_output.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

#include "base/uuid.h"

namespace kestrel::platform {

StagedOutput::StagedOutput(std::filesystem::path final_path) : final_(std::move(final_path)) {
  const std::filesystem::path folder = final_.parent_path();
  temp_ = OwnedPath(folder / fmt::format("{}{}{}", kTempOutputPrefix, new_uuid_v4(), final_.extension().string()));
}

SysResult<void> StagedOutput::commit() {
  std::error_code ec;
  std::filesystem::rename(temp_.path(), final_, ec);
  if (ec) {
    temp_.remove();
    return std::unexpected(ec);
  }
  temp_ = OwnedPath{};  // the file now lives under the final name
  return {};
}

SysResult<void> StagedOutput::commit_as_new(const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp_.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const std::error_code ec(errno, std::system_category());
    if (ec != std::errc::file_exists) temp_.remove();
    return std::unexpected(ec);
  }
  final_ = path;
  temp_ = OwnedPath{};
  return {};
}

}  // namespace kestrel::platform
