/*
 * Writes the given bytes to a newly created, uniquely named temporary file and hands it back as an
 * object that owns it.
 */
#include "platform/temp_file.h"

#include "base/unique_fd.h"
#include "base/uuid.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace kestrel::platform {

SysResult<TempFile> TempFile::write(std::string_view prefix, std::string_view suffix,
                                    std::span<const std::byte> bytes) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  std::string name(prefix);
  name += new_uuid_v4();
  name += suffix;
  auto path = dir / name;
  // O_EXCL makes an existing name an error, so a failed open has created nothing and there is
  // nothing to remove yet.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  TempFile file(std::move(path));  // from here on every failure removes it
  if (auto failed = write_all(fd.get(), bytes)) return std::unexpected(failed);
  if (auto failed = fd.close()) return std::unexpected(failed);
  return file;
}

}  // namespace kestrel::platform
