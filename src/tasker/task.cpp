/*
 * Maps Task to its table, adds rows, describes them for logs and purges finished ones. Publishing
 * stamps both times, inserts the row and then reports it to the statistics sink. The purge builds
 * its cut-off with the same formatter as the stored times, so both sides of the SQL comparison
 * have one format.
 */
#include "tasker/task.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "orm/crud.h"
#include "orm/db.h"
#include "tasker/stats.h"

namespace tasker {

const orm::Model<Task>& ModelOf(orm::Tag<Task>) {
  // Built once, on the first call; later calls share the same model.
  static const orm::Model<Task> model = [] {
    orm::Model<Task> m("task");
    m.Col("Id", &Task::Id, {orm::PrimaryKey()})
        .Col("Topic", &Task::Topic, {orm::Size(255)})
        .Col("Status", &Task::Status, {orm::Size(255)})
        .Col("Timeout", &Task::Timeout)
        .Col("Retry", &Task::Retry)
        .Col("Input", &Task::Input)
        .Col("WorkerId", &Task::WorkerId)
        .Col("Created", &Task::Created)
        .Col("Updated", &Task::Updated)
        .Col("Log", &Task::Log)
        .Index({"Topic", "Status"});
    return m;
  }();
  return model;
}

namespace {
std::string UtcText(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds give the date fields and the remainder gives the fraction: 1714564800007 splits
  // into 1714564800 and 7, printed as "2024-05-01 12:00:00.007". The zero padding keeps the width
  // fixed.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}
}  // namespace

std::string UtcNowText() { return UtcText(std::chrono::system_clock::now()); }

ktl::Result<int64_t> RemoveFinishedTasks(const std::string& topic, std::chrono::seconds age) {
  // The stored times share one fixed-width form, so text order is time order.
  const std::string before = UtcText(std::chrono::system_clock::now() - age);
  if (auto err = orm::Exec("DELETE FROM task WHERE topic = ? AND status IN (?, ?) AND updated < ?",
                           {orm::Value(topic), orm::Value(std::string(kStatusSuccess)),
                            orm::Value(std::string(kStatusFailed)), orm::Value(before)}))
    return err;
  // Read straight after the delete, before another statement on this thread can change the count.
  return orm::ChangesOnThisThread();
}

std::string Describe(const Task& task) {
  return "{id:" + std::to_string(task.Id) + " topic:" + task.Topic + " status:" + task.Status +
         " timeout:" + std::to_string(task.Timeout) + " retry:" + std::to_string(task.Retry) +
         " worker_id:" + std::to_string(task.WorkerId) + "}";
}

ktl::Error Task::Publish() {
  // One clock reading serves both columns, so they are equal in a new row. Status is not set here:
  // the caller's value is what gets stored.
  Created = Updated = UtcNowText();
  auto id = orm::Insert(*this);
  if (!id.ok()) return id.err;
  // Reached after a successful insert, so a failed publish reports nothing. The duration is 0
  // because no run has taken place.
  Stat(Topic, kStatusPending, std::chrono::milliseconds(0));
  return {};
}

}  // namespace tasker
