#include "commands/app_state.h"

namespace kestrel::commands {

struct SettingsTicket::Line {
  std::mutex mutex;  // guards the three fields below; taken alone
  std::condition_variable turn_changed;
  std::uint64_t next = 0;                  // the number the next ticket gets
  std::uint64_t turn = 0;                  // the lowest number not yet released
  std::set<std::uint64_t> released_early;  // released while an earlier ticket was still out
};

void SettingsTicket::wait_turn() {
  std::unique_lock lock(line_->mutex);
  line_->turn_changed.wait(lock, [&] { return line_->turn == number_; });
}

void SettingsTicket::release() {
  if (!line_) return;  // moved from
  {
    std::lock_guard lock(line_->mutex);
    line_->released_early.insert(number_);
    while (line_->released_early.erase(line_->turn) == 1) ++line_->turn;
  }
  line_->turn_changed.notify_all();
  line_.reset();
}

SettingsStore::SettingsStore(AppSettings initial)
    : line_(std::make_shared<SettingsTicket::Line>()),
      value_(std::make_shared<SettingsInForce>(std::in_place, initial)),
      stored_(std::move(initial)) {}

SettingsTicket SettingsStore::reserve() {
  std::lock_guard lock(line_->mutex);
  return SettingsTicket(line_, line_->next++);
}

AppSettings SettingsStore::get() { return *value_->lock(); }

Result<AppSettings> SettingsStore::store(const AppSettings& next) {
  auto written = AppSettings::save_changes(stored_, next);
  if (!written) return written;
  stored_ = *written;
  // What another instance saved meanwhile is now in force here too.
  *value_->lock() = *written;
  return written;
}

Result<AppSettings> SettingsStore::save(AppSettings next, SettingsTicket ticket) {
  ticket.wait_turn();
  return store(next);
}

Status SettingsStore::update(const std::function<void(AppSettings&)>& change) {
  SettingsTicket ticket = reserve();
  ticket.wait_turn();
  AppSettings copy;
  {
    auto value = value_->lock();
    change(*value);
    copy = *value;
  }
  if (auto written = store(copy); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace kestrel::commands
