#include "app/reload.h"

#include <utility>

#include "app/config_check.h"
#include "app/source_selection.h"
#include "settings/load_config.h"
#include "settings/option_table.h"
#include "util/log.h"
#include "util/quoted_text.h"

namespace doz::app {

std::string settingChanges(const settings::Config& before, const settings::Config& after) {
  std::string changes;
  for (const settings::Setting& setting : settings::kSettings) {
    std::string old_text, new_text;
    const bool in_config = settings::visitField(
        setting, before, [&](const auto& value) { old_text = settings::valueText(value); });
    if (!in_config) continue;
    settings::visitField(setting, after,
                         [&](const auto& value) { new_text = settings::valueText(value); });
    if (old_text == new_text) continue;
    if (!changes.empty()) changes += ", ";
    changes += setting.field;
    if (setting.shown == settings::Shown::Secret) {
      changes += " (secret)";
      continue;
    }
    changes += ' ';
    changes += util::quoteText(settings::shownText(setting, old_text));
    changes += " -> ";
    changes += util::quoteText(settings::shownText(setting, new_text));
  }
  return changes;
}

bool sourceCanReload(const settings::Config& config) {
  switch (chooseSource(config)) {
    case SourceKind::ApacheFollow:
    case SourceKind::NginxFollow:
    case SourceKind::Live:
      return true;
    default:
      return false;
  }
}

Reloader::Reloader(const settings::CommandLine& command_line, pipeline::Metrics& metrics)
    : command_line_(command_line),
      metrics_(metrics),
      thread_([this](std::stop_token stop) { work(stop); }) {}

Reloader::~Reloader() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Reloader::request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_all();
}

void Reloader::running(const settings::Config& config, std::stop_source source_stop) {
  {
    std::lock_guard lock(mutex_);
    current_ = config;
    source_stop_ = std::move(source_stop);
    next_.reset();
    running_ = true;
  }
  wake_.notify_all();
}

std::optional<settings::Config> Reloader::stopped() {
  std::lock_guard lock(mutex_);
  running_ = false;
  return std::exchange(next_, std::nullopt);
}

void Reloader::close() {
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running_ = false;
    dropped = std::exchange(requested_, false);
  }
  wake_.notify_all();
  if (dropped) util::logLine("reload: not taken, the sensor is stopping\n");
}

void Reloader::work(std::stop_token stop) {
  for (;;) {
    settings::Config current;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return requested_ && running_ && !closed_; })) return;
      requested_ = false;
      current = current_;
    }
    take(current);
  }
}

void Reloader::take(const settings::Config& current) {
  const std::string& path = command_line_.config_path;
  if (path.empty()) {
    util::logLine("reload: no configuration file (-config) to read; the running settings stay\n");
    metrics_.reloads_failed.add();
    return;
  }
  if (!sourceCanReload(current)) {
    util::logf(
        "reload: the %s source would start over, so it is not reloaded; the running "
        "settings stay\n",
        std::string(sourceName(chooseSource(current))).c_str());
    metrics_.reloads_failed.add();
    return;
  }
  const settings::LoadedConfig loaded = settings::readConfig(command_line_);
  const ConfigFindings findings = checkConfig(command_line_, loaded);
  if (!findings.errors.empty()) {
    std::string line = "reload: " + findings.errors.front();
    if (findings.errors.size() > 1) {
      line += " (and " + std::to_string(findings.errors.size() - 1) + " more errors)";
    }
    line += "; the running settings stay\n";
    util::logLine(line);
    metrics_.reloads_failed.add();
    return;
  }
  if (settingChanges(current, loaded.config).empty()) {
    util::logf("reload: %s: no setting changed\n", path.c_str());
    metrics_.reloads_ok.add();
    return;
  }
  std::lock_guard lock(mutex_);
  // The source may have ended meanwhile (a stop, or its own end): nothing runs to reload.
  if (!running_ || closed_) return;
  next_ = loaded.config;
  source_stop_.request_stop();
}

}  // namespace doz::app
