/*
 * Fetches the version manifest over HTTP, compares the release it names with the running version
 * and renders the answer as JSON. update_site settles the address first, check_for_update makes
 * the request and builds the UpdateInfo, and check_app_update_cmd chains that to
 * update_info_to_json. A failure becomes finished text where it occurs, and the command passes it
 * on unchanged.
 */
#include "app_update/update_check.h"

#include "app_update/body_text.h"
#include "app_update/manifest.h"
#include "app_update/version.h"
#include "model/json_writer.h"
#include "platform/http_get.h"

#include <fmt/format.h>

#include <cstdlib>

namespace kestrel::app_update {

namespace {

using platform::HttpStage;

constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::string_view kManifestPath = "/products/version.json";
constexpr std::string_view kProductsPath = "/products/";
// A manifest is a few lines; anything this large is not one and is not held in memory.
constexpr std::size_t kMaxManifestBytes = 4u << 20;

// A failed check: the text the front end shows, as it is.
std::unexpected<AppError> failure(std::string text) { return std::unexpected(AppError::other(std::move(text))); }

}  // namespace

std::expected<std::string, std::string> update_site() {
  const char* from_env = std::getenv(kUpdateSiteVariable);
  std::string site = from_env && *from_env ? from_env : KESTREL_UPDATE_SITE;
  while (site.ends_with('/')) site.pop_back();
  // The slash goes back on for the check only, and the check comes before any request is made.
  if (auto refusal = platform::refused_address(site + "/"))
    return std::unexpected("update site address refused: " + *refusal);
  return site;
}

Result<UpdateInfo> check_for_update(std::stop_token stop) {
  auto site = update_site();
  if (!site) return failure(fmt::format("Failed to create HTTP client: {}", site.error()));

  std::string body;
  const platform::HttpOptions request{
      .timeout = kCheckTimeout, .addresses = platform::AddressRule::SecureOrLoopback, .stop = stop};
  // Returning false ends the transfer and arrives below as HttpStage::Sink. The size is tested
  // before appending, so body never exceeds 4194304 bytes.
  auto head = platform::http_get(*site + std::string(kManifestPath), request, [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxManifestBytes) return false;
    body += chunk;
    return true;
  });
  if (!head) {
    const auto& f = head.error();
    switch (f.stage) {
      case HttpStage::Client: return failure(fmt::format("Failed to create HTTP client: {}", f.description()));
      case HttpStage::Fetch: return failure(fmt::format("Failed to fetch version info: {}", f.description()));
      case HttpStage::Status: return failure(fmt::format("Version server returned HTTP {}", f.description()));
      case HttpStage::Read: return failure(fmt::format("Failed to read version info: {}", f.description()));
      case HttpStage::TooLarge:  // no limit is set here; the receiver holds it
      case HttpStage::Sink:
        return failure(fmt::format("Failed to read version info: larger than {} bytes", kMaxManifestBytes));
    }
  }

  auto release = find_release(body_text(body, head->content_type));
  if (!release) return failure("Tarnwick SWF Converter version info not found");
  UpdateInfo info;
  info.current_version = std::string(kCurrentVersion);
  // Both dereferences need texts that parse_version accepts, so find_release must hand over one
  // that does. Against "1.0.0", "1.0.1" gives true, while an equal or older version gives false.
  info.update_available = *parse_version(release->latest_version) > *parse_version(kCurrentVersion);
  // Built before installer_name is moved out of release below; after the move the address could
  // lose its file name.
  info.download_url = *site + std::string(kProductsPath) + release->installer_name;
  info.latest_version = std::move(release->latest_version);
  info.installer_name = std::move(release->installer_name);
  return info;
}

std::string update_info_to_json(const UpdateInfo& info) {
  JsonWriter w;
  w.begin_object();
  w.key("currentVersion").string(info.current_version);
  w.key("latestVersion").string(info.latest_version);
  w.key("updateAvailable").boolean(info.update_available);
  w.key("downloadUrl").string(info.download_url);
  w.key("installerName").string(info.installer_name);
  w.end_object();
  // Only texts and a flag: nothing here can make the writer fail.
  return *std::move(w).finish();
}

Result<std::string> check_app_update_cmd(std::stop_token stop) {
  auto info = check_for_update(stop);
  if (!info) return std::unexpected(std::move(info.error()));
  return update_info_to_json(*info);
}

}  // namespace kestrel::app_update
