// A process that claims one row of the topic "KillTopic" and stops in the
// middle of its run: it writes "start <input>" to the marker file and then
// waits for ever, so the test can kill it there.
//   tasker_queue_child <database file> <marker file>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "tasker/core.h"
#include "tasker/task.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string marker = argv[2];
  orm::Register<tasker::Task>();
  if (orm::OpenDatabaseFile(argv[1])) return 3;
  if (orm::SyncSchema()) return 4;
  auto done = tasker::Consume(
      "KillTopic",
      [&](const std::string& input, uint64_t) -> ktl::Error {
        std::string line = "start " + input + "\n";
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
          (void)!::write(fd, line.data(), line.size());
          ::fsync(fd);
          ::close(fd);
        }
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [] { return false; });
        return {};
      },
      1);
  std::fprintf(stderr, "the run ended instead of waiting: %s\n", done.err.message().c_str());
  return 5;
}
