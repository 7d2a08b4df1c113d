#include "app_update/installer_file.h"

#include "base/os_error.h"
#include "base/uuid.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace kestrel::app_update {

namespace {

std::string errno_text() { return os_error_text(std::error_code(errno, std::system_category())); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows reserves these device names, alone or with any extension.
bool is_device_name(std::string_view name) {
  static constexpr std::string_view kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string stem = ascii_upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (std::string_view device : kDevices) {
    if (stem == device) return true;
  }
  return false;
}

bool is_windows_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_device_name(name);
}

// Opens the folder itself (never a link in its place) and checks that it is private to us.
std::expected<UniqueFd, std::string> open_private_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text());
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    std::string why = errno_text();
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      why = folder.string() + " is a link, not a folder";
    return std::unexpected(why);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(errno_text());
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(folder.string() + " is not a private folder of this user");
  }
  return dir;
}

// A read-only view of a whole file, unmapped when it goes away.
class Mapping {
 public:
  Mapping(int fd, std::size_t size) : size_(size) {
    if (size_ > 0) data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ~Mapping() {
    if (data_ != MAP_FAILED && size_ > 0) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return size_ == 0 || data_ != MAP_FAILED; }
  std::span<const std::uint8_t> bytes() const {
    if (size_ == 0) return {};
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  void* data_ = MAP_FAILED;
  std::size_t size_;
};

}  // namespace

std::string installer_file_name(std::string_view url) {
  std::size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return is_windows_file_name(name) ? std::string(name) : std::string(kDefaultInstallerName);
}

std::optional<std::filesystem::path> default_updates_dir() {
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "kestrel" / "updates";
}

std::expected<InstallerFile, std::string> InstallerFile::create(const std::filesystem::path& folder) {
  auto dir = open_private_dir(folder);
  if (!dir) return std::unexpected(dir.error());
  // The part name starts with a full stop and holds a fresh UUID: no installer name looks like it,
  // and O_EXCL refuses anything (a file or a planted link) that already stands there.
  std::string part_name = "." + new_uuid_v4() + ".part";
  UniqueFd file(::openat(dir->get(), part_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_text());
  return InstallerFile(folder, std::move(*dir), std::move(file), std::move(part_name));
}

InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      part_name_(std::exchange(other.part_name_, {})),
      size_(other.size_) {}

InstallerFile::~InstallerFile() {
  if (!part_name_.empty() && dir_) ::unlinkat(dir_.get(), part_name_.c_str(), 0);
}

std::expected<void, std::string> InstallerFile::write(std::string_view chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(file_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<bool, std::string> InstallerFile::signed_by(std::span<const std::uint8_t> signature,
                                                          const PublicKey& key) {
  // The very descriptor the download went into is read back, so what is checked is what was
  // received, whatever happens to names in the folder meanwhile.
  Mapping map(file_.get(), static_cast<std::size_t>(size_));
  if (!map.ok()) return std::unexpected(errno_text());
  return signature_matches(map.bytes(), signature, key);
}

std::expected<std::filesystem::path, std::string> InstallerFile::commit(const std::string& name) {
  if (::fchmod(file_.get(), 0700) != 0) return std::unexpected(errno_text());
  // No descriptor open for writing may remain, or starting the file fails with ETXTBSY.
  if (::fsync(file_.get()) != 0) return std::unexpected(errno_text());
  file_.reset();
  if (::renameat2(dir_.get(), part_name_.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return std::unexpected(errno_text());
    struct stat st {};
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_text());
    if (!S_ISREG(st.st_mode))
      return std::unexpected(name + " exists in " + folder_.string() + " and is not a regular file");
    // An earlier download of the same name is replaced. rename() never follows a link at the
    // target, so even a link planted after the check would be replaced, never written through.
    if (::renameat(dir_.get(), part_name_.c_str(), dir_.get(), name.c_str()) != 0) return std::unexpected(errno_text());
  }
  part_name_.clear();
  return folder_ / name;
}

}  // namespace kestrel::app_update
