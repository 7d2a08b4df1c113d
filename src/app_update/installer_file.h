#pragma once
// Where a downloaded installer is kept: a private folder of our own, a part file created
// exclusively beside its final name, and the final name taken only once the signature verifies.

#include "app_update/installer_signature.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::app_update {

inline constexpr std::string_view kDefaultInstallerName = "TarnwickSWFConverter_Setup.exe";

// The name an installer from `url` is saved under: the text after the URL's last slash (the whole
// URL when it has none), taken as it stands; the default name when that is not a file name that
// Windows accepts (empty, full stops only, a character Windows refuses, a trailing space or full
// stop, a device name such as "CON" or "lpt1.exe", or longer than 255 bytes).
std::string installer_file_name(std::string_view url);

// The folder installers are downloaded into: "updates" under "kestrel" in the local
// application-data folder.
std::optional<std::filesystem::path> default_updates_dir();

// An installer being downloaded. Created with a fresh name inside the folder (O_EXCL, mode 0600,
// never through a link); removed when it goes away without having been committed.
class InstallerFile {
 public:
  // Creates `folder` when missing (mode 0700) and refuses a folder that is a link, is not ours
  // or can be written by others. The failure is the system's text.
  static std::expected<InstallerFile, std::string> create(const std::filesystem::path& folder);

  InstallerFile(InstallerFile&& other) noexcept;
  InstallerFile& operator=(InstallerFile&&) = delete;
  ~InstallerFile();

  // Appends a chunk; the failure is the system's text.
  std::expected<void, std::string> write(std::string_view chunk);
  std::uint64_t size() const { return size_; }

  // True when the bytes written carry `signature` under `key`.
  std::expected<bool, std::string> signed_by(std::span<const std::uint8_t> signature, const PublicKey& key);

  // Makes the file executable and gives it its final `name` in the folder, replacing an earlier
  // regular file of that name; anything else standing there (a link, a folder) is left alone and
  // the commit fails. Gives the final path.
  std::expected<std::filesystem::path, std::string> commit(const std::string& name);

 private:
  InstallerFile(std::filesystem::path folder, UniqueFd dir, UniqueFd file, std::string part_name)
      : folder_(std::move(folder)), dir_(std::move(dir)), file_(std::move(file)), part_name_(std::move(part_name)) {}

  std::filesystem::path folder_;
  UniqueFd dir_;
  UniqueFd file_;
  std::string part_name_;  // empty once committed (or moved from)
  std::uint64_t size_ = 0;
};

}  // namespace kestrel::app_update
