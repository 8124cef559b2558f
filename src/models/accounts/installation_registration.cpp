/*
 * Registers this installation with the service and mirrors the result in the local installation
 * table. StartInstallKtlUserDevice runs InstallKtlUserDevice on a background thread and keeps that
 * thread in a shared list; StopInstallKtlUserDevice waits for the list to finish. Two locks are
 * involved: one lets a single registration run at a time, the other guards the list and is not
 * held during the service call.
 */
#include "models/accounts/installation_registration.h"

#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/logs.h"
#include "conf/config.h"
#include "ktl_api_sdk/api/login.h"
#include "lib/log_api_response.h"
#include "models/accounts/installation.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "orm/db.h"

namespace models {
namespace {

// Held for a whole registration. Without it two runs could both find no row, both register and
// both insert one for the same user.
std::mutex& RunMu() {
  static std::mutex mu;
  return mu;
}

struct Worker {
  std::thread thread;
  // Shared by the list entry and the thread, so the flag stays valid for the thread wherever the
  // entry is moved.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct Workers {
  std::mutex mu;
  std::condition_variable ended;  // a worker finished
  std::list<Worker> running;
  bool stopping = false;
};

Workers& BackgroundWorkers() {
  static Workers* workers = new Workers();  // threads may outlive static destruction order
  return *workers;
}

// Joins the workers that have ended; called with the list's lock held.
void ReapFinished(Workers& w) {
  for (auto it = w.running.begin(); it != w.running.end();) {
    if (it->done->load()) {
      // Joining under the lock cannot deadlock: a worker sets its flag while holding this same
      // lock, so once the flag is seen here the worker no longer needs it. Erasing an entry whose
      // thread was not joined would end the program.
      if (it->thread.joinable()) it->thread.join();
      it = w.running.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::string InstallationOsName() {
  struct utsname info {};
  if (::uname(&info) != 0) return "";
  std::string name = info.sysname;
  const std::string lower = base::codec::AsciiLower(name);
  if (lower == "darwin") return "mac";
  if (name.find("Windows") != std::string::npos) return "windows";
  return lower;
}

std::string InstallationOsVersion() {
  struct utsname info {};
  if (::uname(&info) != 0) return "";
  return info.release;
}

std::string LocalTimeZoneAbbreviation() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local) || !local.tm_zone) return "";
  return local.tm_zone;
}

std::string NewTimeBasedUuid() {
  uuid_t id;
  uuid_generate_time(id);
  // The text form of a UUID has 36 characters, plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

void InstallKtlUserDevice() {
  std::lock_guard<std::mutex> serial(RunMu());
  base::logs::Info("InstallKtlUserDevice");
  auto current = CurrentAccessToken();
  const int64_t userId = current ? current->ResourceOwnerId : 0;

  // May answer the row of user id 0. After user 42 signs in for the first time, that row is then
  // rewritten with KtlUserId 42 and keeps its device id and token.
  auto existing = GetCurrentInstallation(userId);
  if (!existing.ok() && !orm::IsNoRows(existing.err)) {
    // A row may exist that could not be read: registering now could add a
    // second one for the same user.
    base::logs::Error("InstallKtlUserDevice: installation lookup failed", existing.err.message());
    return;
  }
  const bool found = existing.ok();
  const std::string uuid = NewTimeBasedUuid();

  Installation record;
  record.KtlUserId = userId;
  record.DeviceId = found ? existing.value.DeviceId : uuid;
  record.DeviceToken = found ? existing.value.DeviceToken : uuid;
  record.AppIdentifier = conf::Config.KtlInstallation.AppIdentifier;
  record.AppName = conf::Config.AppName;
  record.AppVersion = conf::Config.Version;
  record.DeviceType = "web_client";
  record.LocaleIdentifier = "en-US";
  record.ApiVersion = conf::Config.KtlInstallation.ApiVersion;
  record.TimeZone = LocalTimeZoneAbbreviation();
  record.Os = InstallationOsName();
  record.OsVersion = InstallationOsVersion();

  ktl_api_sdk::request::Installation request;
  request.DeviceId = record.DeviceId;
  request.AppIdentifier = record.AppIdentifier;
  request.AppName = record.AppName;
  request.AppVersion = record.AppVersion;
  request.DeviceType = record.DeviceType;
  request.DeviceToken = record.DeviceToken;
  request.LocaleIdentifier = record.LocaleIdentifier;
  request.ApiVersion = record.ApiVersion;
  request.UserId = record.KtlUserId;
  request.TimeZone = record.TimeZone;
  request.Os = record.Os;
  request.OsVersion = record.OsVersion;

  int status = 0;
  auto reply = ktl_api_sdk::api::AddInstallation(request, status);
  const auto* answer = reply.Get<ktl_api_sdk::response::Installation>();
  // Nothing is written locally unless the service answered 201 with a readable record, so a failed
  // call leaves the existing row as it was.
  if (status != 201 || !answer) {
    lib::LogApiResponse("error", "POST", "/installation", reply, status);
    return;
  }
  record.ServerId = answer->Id;
  if (found) {
    base::logs::Info("Updating device info");
    // The update finds its row by this Id and writes every column, which is why the record was
    // filled in completely above.
    record.Id = existing.value.Id;
    if (auto err = UpdateInstallationById(record)) base::logs::Error("installation update failed", err.message());
  } else {
    base::logs::Info("Creating new device");
    if (auto err = AddInstallation(record).err) base::logs::Error("installation insert failed", err.message());
  }
  lib::LogApiResponse("success", "POST", "/installation", reply, status);
}

void StartInstallKtlUserDevice() {
  Workers& w = BackgroundWorkers();
  std::lock_guard<std::mutex> lock(w.mu);
  ReapFinished(w);
  // Checked under the list's lock, so no worker can join the list while a stop is waiting for it
  // to drain.
  if (w.stopping) return;
  Worker worker;
  auto done = worker.done;
  worker.thread = std::thread([done, &w] {
    // An exception that left the thread function would terminate the whole process.
    try {
      InstallKtlUserDevice();
    } catch (const std::exception& e) {
      base::logs::Error("InstallKtlUserDevice failed:", e.what());
    } catch (...) {
      base::logs::Error("InstallKtlUserDevice failed");
    }
    // Setting the flag under the lock keeps a waiting stop from missing the wake-up between its
    // check and its sleep. It also holds a very quick worker back until its entry is in the list.
    std::lock_guard<std::mutex> lock(w.mu);
    done->store(true);
    w.ended.notify_all();
  });
  w.running.push_back(std::move(worker));
}

bool StopInstallKtlUserDevice(std::chrono::milliseconds bound) {
  Workers& w = BackgroundWorkers();
  std::unique_lock<std::mutex> lock(w.mu);
  w.stopping = true;
  auto allDone = [&w] {
    for (const auto& worker : w.running)
      if (!worker.done->load()) return false;
    return true;
  };
  bool finished = true;
  // The longest duration gets an untimed wait, because adding it to the current time in wait_for
  // could overflow.
  if (bound == std::chrono::milliseconds::max()) {
    w.ended.wait(lock, allDone);
  } else {
    finished = w.ended.wait_for(lock, bound, allDone);
  }
  ReapFinished(w);
  if (!finished) base::logs::Error("InstallKtlUserDevice still running");
  // Starting is allowed again afterwards. A worker that outlasted the bound stays in the list and
  // is joined by a later call.
  w.stopping = false;
  return finished;
}

}  // namespace models
