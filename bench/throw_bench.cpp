// What one throw and catch costs in a program that links crash reporting,
// with reporting off (what every throw of the program pays when no DSN is
// configured) and on (the throw site's stack is recorded), beside the floor:
// the same throw handed straight to the C++ runtime, past our hook. Before
// the hook looked at whether reporting is on, every throw paid the "on" row.
// Thrown from 1 and from 30 frames deep, since the recorded stack and the
// unwinding both grow with the depth.
#include <benchmark/benchmark.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "bench_support.h"
#include "framework/crash_report.h"

namespace {

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

// The runtime's own __cxa_throw: the one after this executable's, which is
// the crash reporter's.
CxaThrow RuntimeThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

[[noreturn]] void ThrowPastTheHook() {
  void* object = __cxxabiv1::__cxa_allocate_exception(sizeof(std::runtime_error));
  new (object) std::runtime_error("bench");
  RuntimeThrow()(object, const_cast<std::type_info*>(&typeid(std::runtime_error)),
                 [](void* p) { static_cast<std::runtime_error*>(p)->~runtime_error(); });
  __builtin_unreachable();
}

[[gnu::noinline]] void Descend(int depth, bool floor) {
  if (depth <= 1) {
    if (floor) ThrowPastTheHook();
    throw std::runtime_error("bench");
  }
  Descend(depth - 1, floor);
  benchmark::ClobberMemory();  // keeps the call from becoming a jump
}

void Reporting(bool on) {
  if (on) {
    // A DSN on a port nobody listens to: nothing is captured or sent here,
    // only the throw hook is switched on.
    if (auto err = framework::InitSentry("http://0123456789abcdef@127.0.0.1:9/1")) {
      std::fprintf(stderr, "cannot switch reporting on: %s\n", err.message().c_str());
    }
  } else {
    framework::StopSentry();
  }
}

void ThrowAndCatch(benchmark::State& state, int depth, bool reportingOn, bool floor) {
  Reporting(reportingOn);
  for (auto _ : state) {
    try {
      Descend(depth, floor);
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  Reporting(false);
}

}  // namespace

int main(int argc, char** argv) {
  if (!RuntimeThrow()) {
    std::fprintf(stderr, "the C++ runtime's __cxa_throw was not found\n");
    return 1;
  }
  for (int depth : {1, 30}) {
    for (bool on : {false, true}) {
      const std::string name = std::string("throw depth ") + std::to_string(depth) + " reporting " + (on ? "on" : "off");
      benchmark::RegisterBenchmark((name + "/ours").c_str(),
                                   [depth, on](benchmark::State& s) { ThrowAndCatch(s, depth, on, false); })
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/floor").c_str(),
                                   [depth, on](benchmark::State& s) { ThrowAndCatch(s, depth, on, true); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return bench_support::Run(argc, argv);
}
