#include "commands/app_state.h"

namespace kestrel::commands {

AppSettings SharedSettings::get() { return *value_->lock(); }

std::optional<AppSettings> SharedSettings::try_get() {
  auto access = value_->try_lock();
  if (!access) return std::nullopt;
  return **access;
}

Status SharedSettings::save(AppSettings next) {
  std::lock_guard file(file_mutex_);
  KESTREL_TRY(next.save());
  *value_->lock() = std::move(next);
  return {};
}

Status SharedSettings::update(const std::function<void(AppSettings&)>& change) {
  std::lock_guard file(file_mutex_);
  AppSettings copy;
  {
    auto value = value_->lock();
    change(*value);
    copy = *value;
  }
  return copy.save();
}

}  // namespace kestrel::commands
