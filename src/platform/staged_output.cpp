#include "platform/staged_output.h"

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kestrel::platform {

namespace {

// A numbered name beside the final one: "movie_3.mp4" for a file, "movie_png_3" for a folder.
std::filesystem::path numbered(const std::filesystem::path& final_path, StagedOutput::Kind kind, int n) {
  const std::filesystem::path folder = final_path.parent_path();
  if (kind == StagedOutput::Kind::Folder) return folder / fmt::format("{}_{}", final_path.filename().string(), n);
  return folder / fmt::format("{}_{}{}", final_path.stem().string(), n, final_path.extension().string());
}

}  // namespace

SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // File systems without the flag: a hard link fails on an existing name just the same, and the
  // temporary name then goes. (Folders cannot be linked; their rename fails as it is.)
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  (void)::unlink(from.c_str());
  return {};
}

SysResult<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_os_error());
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(last_os_error());
  std::vector<std::byte> chunk(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) break;
    if (auto ec = write_all(out.get(), std::span(chunk).first(static_cast<std::size_t>(n)))) return std::unexpected(ec);
  }
  // A full disk may show only when the data reaches it.
  if (::fsync(out.get()) != 0 && errno != EINVAL) return std::unexpected(last_os_error());
  if (::close(out.release()) != 0) return std::unexpected(last_os_error());
  return {};
}

StagedOutput::StagedOutput(std::filesystem::path final_path, Kind kind) : final_(std::move(final_path)), kind_(kind) {
  const std::filesystem::path folder = final_.parent_path();
  const std::string ext = kind_ == Kind::File ? final_.extension().string() : std::string();
  temp_ = OwnedPath(folder / fmt::format("{}{}{}", kTempOutputPrefix, new_uuid_v4(), ext));
}

StagedOutput::StagedOutput(std::filesystem::path final_path, OwnedPath temp)
    : final_(std::move(final_path)), temp_(std::move(temp)) {}

void StagedOutput::discard() noexcept {
  if (kind_ == Kind::Folder && !temp_.path().empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_.path(), ec);
  }
  temp_.remove();
}

SysResult<void> StagedOutput::commit() {
  std::error_code ec;
  std::filesystem::rename(temp_.path(), final_, ec);
  if (ec) {
    discard();
    return std::unexpected(ec);
  }
  temp_ = OwnedPath{};  // the file now lives under the final name
  return {};
}

SysResult<std::filesystem::path> StagedOutput::commit_as_new() {
  std::filesystem::path target = final_;
  for (int n = 1;; ++n) {
    auto renamed = rename_no_replace(temp_.path(), target);
    if (renamed) break;
    // A folder renamed onto an existing folder fails with "not empty" (or "exists").
    const bool taken = renamed.error() == std::errc::file_exists || renamed.error() == std::errc::directory_not_empty;
    if (!taken || n > kMaxFreeNameSuffix) {
      discard();
      return std::unexpected(renamed.error());
    }
    target = numbered(final_, kind_, n);
  }
  temp_ = OwnedPath{};
  final_ = target;
  return final_;
}

}  // namespace kestrel::platform
