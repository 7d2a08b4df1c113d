#include "base/log.h"

#include "base/guarded.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kestrel::log {
namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// Debian's compiled spdlog spells levels its own way; "%*" prints ours.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S %* %n] %v");
  return formatter;
}

std::shared_ptr<spdlog::sinks::sink> console_sink() {
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(line_formatter());
  return console;
}

using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// The installed sinks, the console one until they are changed. Lock order: this lock is taken
// with no other lock held and none is taken under it; a record is written to a copy of the list
// after the lock is released, so a sink's own lock is never taken under it.
Guarded<SinkList>& sinks() {
  static Guarded<SinkList> instance(std::in_place, SinkList{console_sink()});
  return instance;
}

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

}  // namespace

struct Capture::State {
  // Lock order: taken under the capture sink's own lock while a record is added, and alone
  // when a test reads the records.
  Guarded<std::vector<Record>> records;
};

namespace {
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<Capture::State> state) : state_(std::move(state)) {}
  const Capture::State* state() const { return state_.get(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    state_->records.lock()->push_back({from_spdlog(msg.level),
                                       std::string(msg.logger_name.data(), msg.logger_name.size()),
                                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<Capture::State> state_;
};

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { sinks().lock()->push_back(std::move(sink)); }
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }
bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const SinkList targets = *sinks().lock();
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (auto& sink : targets) {
    try {
      sink->log(msg);
      if (level <= Level::Warn) sink->flush();
    } catch (...) {
      // A failing sink must never take the caller down.
    }
  }
}

bool add_file_sink(const std::string& path) {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    sink->set_formatter(line_formatter());
    add_sink(std::move(sink));
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
// Appends each formatted line with one write(2) on an O_APPEND descriptor: nothing is buffered, so
// a line is in the file when the logging call returns, and other processes may keep reading,
// writing or deleting the file.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(UniqueFd fd) : fd_(std::move(fd)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (auto ec = write_all(fd_.get(), std::as_bytes(std::span(line.data(), line.size()))))
      std::fprintf(stderr, "Failed to write to the log file: %s\n", ec.message().c_str());
  }
  void flush_() override {}

 private:
  UniqueFd fd_;
};
}  // namespace

std::error_code install_log_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::error_code(errno, std::system_category());
  auto sink = std::make_shared<AppendFileSink>(std::move(fd));
  sink->set_formatter(line_formatter());
  auto list = sinks().lock();
  list->clear();
  list->push_back(std::move(sink));
  return {};
}

void clear_sinks() { sinks().lock()->clear(); }

void add_console_sink() { add_sink(console_sink()); }

Capture::Capture() : state_(std::make_shared<State>()), previous_level_(max_level()) {
  add_sink(std::make_shared<CaptureSink>(state_));
  set_max_level(Level::Trace);
}

Capture::~Capture() {
  std::erase_if(*sinks().lock(), [&](const auto& sink) {
    auto* capture = dynamic_cast<CaptureSink*>(sink.get());
    return capture && capture->state() == state_.get();
  });
  set_max_level(previous_level_);
}

std::vector<Record> Capture::records() const { return *state_->records.lock(); }

std::vector<Record> Capture::find(std::string_view needle) const {
  std::vector<Record> out;
  auto records = state_->records.lock();
  for (const auto& r : *records)
    if (r.message.find(needle) != std::string::npos) out.push_back(r);
  return out;
}

std::vector<Record> Capture::find(Level level, std::string_view needle) const {
  auto all = find(needle);
  std::erase_if(all, [&](const Record& r) { return r.level != level; });
  return all;
}

void Capture::clear() { state_->records.lock()->clear(); }

}  // namespace kestrel::log
