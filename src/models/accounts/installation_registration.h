#pragma once
// Registering this installation with the Kestrelle service (POST
// "installation") and keeping the service's id of it in table installation.
// The device id is a version-1 UUID made at the first registration and kept
// by every later one; the row of user id 0 (registered before anyone signed
// in) becomes the user's row at the first registration after sign-in.
#include <chrono>
#include <string>

namespace models {

// One registration, on the calling thread. Registrations never overlap: a
// second one waits for the first, so there is at most one row per user id.
// Only a 201 answer changes the table; every outcome is logged.
void InstallKtlUserDevice();

// Runs InstallKtlUserDevice on a background thread of its own (start-up and
// sign-in), so the caller does not wait for the service.
void StartInstallKtlUserDevice();
// Waits for the background registrations started so far (each ends within
// the service client's time-out); registrations asked for while it waits are
// not started, later starts run again. With a bound, waits at most that long
// and answers false when a registration is still running (it is left to
// end by itself). Tests and shut-down: the process must not end while a
// registration is using the service client.
bool StopInstallKtlUserDevice(std::chrono::milliseconds bound = std::chrono::milliseconds::max());

// The operating-system name the service is told: "mac" for darwin, "windows"
// when the name holds "Windows", else the system's name in lower case
// ("linux"); and its release.
std::string InstallationOsName();
std::string InstallationOsVersion();
// The abbreviated name of the local time zone now ("UTC", "CET", ...).
std::string LocalTimeZoneAbbreviation();
// A new version-1 (time-based) UUID in its text form.
std::string NewTimeBasedUuid();

}  // namespace models
