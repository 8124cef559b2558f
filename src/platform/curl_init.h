#pragma once
// libcurl's global state, set up once for the whole process. The program calls
// it from main() before any thread starts; every HTTP client calls it again
// before its first transfer (a no-op then), so tests that never ran main()
// still get it, and it is never first done on a thread while the process exits.
namespace platform {

void InitCurlOnce();

}  // namespace platform
