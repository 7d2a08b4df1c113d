#pragma once
// Downloading the installer of an accepted update, checking its signature and starting it.

#include "app_update/installer_signature.h"
#include "base/close_signal.h"
#include "model/app_error.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::app_update {

struct DownloadOptions {
  // The key the installer's signature must verify under; the built-in one unless a test names its own.
  std::optional<PublicKey> public_key = builtin_public_key();
  // The folder the installer is saved in; the updates folder (default_updates_dir) when none.
  std::optional<std::filesystem::path> folder;
  // The whole download: connecting, sending, the head and the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  // The program's close, when given: it cancels the transfers, and once it has begun no
  // installer is started.
  CloseSignal* closing = nullptr;
};

// Blocking: downloads the installer at `url` into the updates folder, fetches its detached
// signature from the same address with ".sig" appended (64 bytes), verifies it, and starts the
// installer. Answers once the installer has started. Nothing is left behind on a failure: the
// part file is removed, and an installer that does not verify never gets its name or runs. A
// failure is an Other error whose message is the text the front end shows.
Status download_update(const std::string& url, const DownloadOptions& options = {});

// The command `install_app_update` with its `downloadUrl` argument: JSON "null" once the
// installer has started, or download_update's failure. Blocking; the command layer runs it
// on a worker thread.
Result<std::string> install_app_update(const std::string& download_url, CloseSignal& closing);

}  // namespace kestrel::app_update
