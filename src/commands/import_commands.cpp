#include "commands/import_commands.h"

#include "base/exception_boundary.h"
#include "base/log.h"
#include "base/utf8.h"
#include "commands/folder_scan.h"
#include "commands/settings_commands.h"
#include "commands/url_download.h"
#include "engine/movie/swf_header_probe.h"
#include "model/record_json.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

namespace kestrel::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kCommands;

std::string lower_extension(const fs::path& p) {
  std::string ext = utf8_lossy(p.extension().native());
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Probes one movie and hands it to the job manager; the probe's facts when it could be read.
// The job manager's answer is dropped: a refused job still reports the movie it saw.
std::optional<SwfInfo> probe_and_add(AppState& state, const fs::path& path) {
  // The probe runs before any lock is taken, so one large movie does not hold up other commands.
  Result<SwfInfo> info = probe_swf(path);
  if (!info) {
    log::warn(kTarget, "Failed to probe {}: {}", utf8_lossy(path.native()), info.error());
    return std::nullopt;
  }
  (void)state.job_manager->add_job(path, ConvertSettings{});
  return std::move(*info);
}

CommandResult answer_infos(const std::vector<SwfInfo>& infos) { return answer_text(swf_infos_to_json(infos)); }

CommandResult add_files(AppState& state, std::vector<std::string> paths) {
  std::vector<SwfInfo> added;
  for (const std::string& text : paths) {
    const fs::path path(text);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) continue;
    const std::string ext = lower_extension(path);
    if (ext != "swf" && ext != "exe") continue;
    if (auto info = probe_and_add(state, path)) added.push_back(std::move(*info));
  }
  if (!paths.empty()) remember_import_dir(state, fs::path(paths.front()));
  return answer_infos(added);
}

CommandResult add_folder(AppState& state, std::string text) {
  const fs::path folder(text);
  if (!is_existing_folder(folder)) return fail(AppError::job("Not a directory: " + text));
  std::vector<fs::path> found;
  if (Status scanned = scan_swf_folder(folder, found); !scanned) return fail(scanned.error());
  // Component by component, each by its bytes: a subfolder's files come before a sibling file
  // whose name starts with the folder's name.
  std::ranges::stable_sort(found, [](const fs::path& a, const fs::path& b) {
    return std::ranges::lexicographical_compare(
        a, b, [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  std::vector<SwfInfo> added;
  for (const fs::path& path : found) {
    if (auto info = probe_and_add(state, path)) added.push_back(std::move(*info));
  }
  remember_import_dir(state, folder);
  return answer_infos(added);
}

CommandResult add_swf_from_url(AppState& state, std::string text) {
  const std::string url(trim_white_space(text));
  if (url.empty()) return fail(AppError::job("URL is empty"));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail(AppError::job("URL must start with http:// or https://"));
  }
  // The download blocks for its whole transfer; it runs on a thread of its own, and the command
  // waits for its answer. Closing the program cancels it.
  std::packaged_task<Result<fs::path>()> task(
      [url, stop = state.closing.token()] { return download_swf(url, DownloadOptions{.stop = stop}); });
  std::future<Result<fs::path>> answer = task.get_future();
  std::thread worker;
  try {
    worker = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    return fail(AppError::job(std::string("Download task failed: ") + e.what()));
  }
  worker.join();
  // The task carries an exception of the download over to here; one of no standard type goes on
  // to the command's edge.
  const Result<fs::path> saved =
      at_boundary([&] { return answer.get(); },
                  [](const CaughtException& thrown) {
                    if (thrown.kind == CaughtException::Kind::Unknown) throw;
                    return Result<fs::path>(std::unexpected(AppError::job("Download task failed: " + thrown.text())));
                  });
  if (!saved) return fail(saved.error());
  // A download that no job took is of no use to anyone: it goes, so failed imports do not pile
  // up in the download folder.
  const auto refuse = [&](const AppError& error) {
    std::error_code ignored;
    fs::remove(*saved, ignored);
    return fail(error);
  };
  Result<SwfInfo> info = probe_swf(*saved);
  if (!info) return refuse(info.error());
  if (Result<std::string> id = state.job_manager->add_job(*saved, ConvertSettings{}); !id) return refuse(id.error());
  return answer_text(swf_info_to_json(*info));
}

}  // namespace

void register_import_commands(CommandRegistry& registry) {
  registry.add("add_files", add_files, Arg<std::vector<std::string>>{"paths"});
  registry.add("add_folder", add_folder, Arg<std::string>{"path"});
  registry.add("add_swf_from_url", add_swf_from_url, Arg<std::string>{"url"});
}

}  // namespace kestrel::commands
