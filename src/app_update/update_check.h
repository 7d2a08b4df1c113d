#pragma once
// The update check: asks the maker's site for its version manifest and tells whether a newer
// release is offered and where its installer lies. Nothing is cached, stored or logged; every
// call makes a fresh request.

#include "model/app_error.h"

#include <expected>
#include <stop_token>
#include <string>

namespace kestrel::app_update {

struct UpdateInfo {
  std::string current_version;  // the running program's version
  std::string latest_version;   // the newest version the manifest names
  bool update_available = false;
  std::string download_url;  // the products location followed by installer_name
  std::string installer_name;
};

// The environment variable that replaces the built-in address of the maker's site (the tests
// point it at a local server); it is not a setting the user edits.
inline constexpr const char* kUpdateSiteVariable = "KESTREL_UPDATE_SITE";

// The maker's site ("https://host[:port]", without a closing slash), or why the address in the
// environment cannot be used.
std::expected<std::string, std::string> update_site();

// Blocking: fetches the manifest (30 s for the whole request) and reads the newest release out
// of it; a stop request cancels the fetch. The failure is an Other error whose message is the
// text the front end shows.
Result<UpdateInfo> check_for_update(std::stop_token stop = {});

// The JSON object the front end receives (camelCase keys in a fixed order).
std::string update_info_to_json(const UpdateInfo& info);

// The command `check_app_update_cmd`: the UpdateInfo as JSON text, or check_for_update's
// failure. Blocking; the command layer runs it on a worker thread.
Result<std::string> check_app_update_cmd(std::stop_token stop = {});

}  // namespace kestrel::app_update
