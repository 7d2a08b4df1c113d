#include "platform/staged_output.h"

#include <fmt/format.h>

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

}  // namespace kestrel::platform
