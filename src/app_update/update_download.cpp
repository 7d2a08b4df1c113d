/*
 * Takes an installer from its address to a running process in a fixed order: create the file,
 * stream the body into it, fetch and check the signature, commit the file under its name, launch
 * it. Each step returns early on failure, so nothing is committed or launched unless the signature
 * matched. One stop token, taken from the CloseSignal, serves both transfers.
 */
#include "app_update/update_download.h"

#include "app_update/installer_file.h"
#include "app_update/installer_launch.h"
#include "platform/http_get.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace kestrel::app_update {

namespace {

using platform::HttpStage;

// Separate from DownloadOptions::timeout, so the signature request may add up to 30 s to the
// installer's own limit.
constexpr std::chrono::seconds kSignatureTimeout{30};
// Far above any installer of this program; a body beyond it is not written to disk.
constexpr std::uint64_t kMaxInstallerBytes = 1ull << 30;
constexpr std::string_view kSignatureFailed = "Update package signature failed verification: ";

std::unexpected<AppError> failure(std::string_view what, std::string_view why) {
  return std::unexpected(AppError::other(fmt::format("{}{}", what, why)));
}

// The detached signature, exactly 64 bytes.
std::expected<std::vector<std::uint8_t>, std::string> fetch_signature(const std::string& url, std::stop_token stop) {
  std::vector<std::uint8_t> signature;
  const platform::HttpOptions request{
      .timeout = kSignatureTimeout, .addresses = platform::AddressRule::SecureOrLoopback, .stop = stop};
  auto head = platform::http_get(url, request, [&](std::string_view chunk) {
    // Refuses the chunk that would cross the limit: with 60 bytes held, 5 more make 65 and the
    // transfer ends.
    if (signature.size() + chunk.size() > kSignatureBytes) return false;
    signature.insert(signature.end(), chunk.begin(), chunk.end());
    return true;
  });
  // Tested before the general failure, because here a Sink error means the receiver refused an
  // overlong body, not that the connection failed.
  if (!head && head.error().stage == HttpStage::Sink) {
    return std::unexpected(fmt::format("the signature is longer than {} bytes", kSignatureBytes));
  }
  if (!head) return std::unexpected("the signature could not be downloaded: " + head.error().description());
  // A short body is a successful transfer for http_get, so the lower bound has to be checked here.
  if (signature.size() != kSignatureBytes) {
    return std::unexpected(fmt::format("the signature is {} bytes long, not {}", signature.size(), kSignatureBytes));
  }
  return signature;
}

}  // namespace

Status download_update(const std::string& url, const DownloadOptions& options) {
  // Without a CloseSignal the default token never reports a stop.
  const std::stop_token stop = options.closing ? options.closing->token() : std::stop_token();
  auto folder = options.folder ? options.folder : default_updates_dir();
  if (!folder) return failure("Failed to save update package: ", "the local application-data folder is unknown");
  // Created before any request, so a folder that cannot be used fails without a download.
  auto file = InstallerFile::create(*folder);
  if (!file) return failure("Failed to save update package: ", file.error());

  // The receiver can only answer false, so this tells a failed write from a body that is too
  // large; both arrive as HttpStage::Sink.
  std::optional<std::string> save_error;
  const platform::HttpOptions request{
      .timeout = options.timeout, .addresses = platform::AddressRule::SecureOrLoopback, .stop = stop};
  auto head = platform::http_get(url, request, [&](std::string_view chunk) {
    if (file->size() + chunk.size() > kMaxInstallerBytes) return false;
    auto written = file->write(chunk);
    if (!written) save_error = written.error();
    return written.has_value();
  });
  if (!head) {
    const auto& f = head.error();
    switch (f.stage) {
      case HttpStage::Client: return failure("Failed to create HTTP client: ", f.description());
      case HttpStage::Fetch: return failure("Failed to download update: ", f.description());
      case HttpStage::Status: return failure("Download failed with HTTP ", f.description());
      case HttpStage::Read: return failure("Failed to read update package: ", f.description());
      case HttpStage::TooLarge:  // no limit is set here; the receiver holds it
      case HttpStage::Sink:
        if (save_error) return failure("Failed to save update package: ", *save_error);
        return failure("Failed to read update package: ", fmt::format("larger than {} bytes", kMaxInstallerBytes));
    }
  }

  if (!options.public_key) return failure(kSignatureFailed, "this build carries no valid public key");
  auto signature = fetch_signature(url + ".sig", stop);
  if (!signature) return failure(kSignatureFailed, signature.error());
  // Two layers: the outer result says whether the check could be carried out, the inner bool
  // whether the signature matches. Both must be tested, or a mismatch would pass as success.
  auto verified = file->signed_by(*signature, *options.public_key);
  if (!verified) return failure(kSignatureFailed, verified.error());
  if (!*verified) return failure(kSignatureFailed, "the signature does not match the package");

  auto installer = file->commit(installer_file_name(url));
  if (!installer) return failure("Failed to save update package: ", installer.error());
  std::expected<void, std::string> started;
  auto start = [&] { started = launch_installer(*installer); };
  // The token only cancels transfers; a close may still begin after the last one. The gate holds
  // close() off during the launch. Without a CloseSignal the comma expression launches and yields
  // true.
  const bool ran = options.closing ? options.closing->run_unless_closed(start) : (start(), true);
  // Must come before the test of started, which holds success from its construction and would hide
  // a launch that never ran.
  if (!ran) return failure("Failed to start installer: ", "the program is closing");
  if (!started) return failure("Failed to start installer: ", started.error());
  return {};
}

Result<std::string> install_app_update(const std::string& download_url, CloseSignal& closing) {
  auto done = download_update(download_url, DownloadOptions{.closing = &closing});
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

}  // namespace kestrel::app_update
