// A whole run: pi0gen on the carbon example at 2.0 degrees, XMIN 0.9, with
// 10^7 events, in a fresh working directory, on every processor free and on
// one. Each iteration also writes the run's events.dat from memory with the
// same pattern of output (write_floor, built beside this benchmark), so the
// ratio of the two is measured in one run. Reports events per second, that
// ratio and the peak resident memory of the generator process.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ChildResult {
  bool ok = false;
  double seconds = 0.0;
  long peak_kib = 0;
  std::string output;
};

// Runs a program in `dir`, bound to one processor when asked, and times it.
ChildResult run_child(const std::string& dir, const std::vector<std::string>& words,
                      bool one_processor) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (one_processor) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(0, &cpus);
      sched_setaffinity(0, sizeof cpus, &cpus);
    }
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> arguments;
    for (const std::string& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  close(out[1]);
  ChildResult result;
  char chunk[256];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, got);
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.peak_kib = usage.ru_maxrss;
  return result;
}

void create_empty(const std::string& path) {
  std::ofstream(path, std::ios::trunc).flush();
}

void BM_CarbonRun(benchmark::State& state) {
  const int64_t nevent = state.range(0);
  const bool one_processor = state.range(1) == 1;
  char dir[] = "/tmp/pi0gen-run-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string here = dir;
  fs::copy(std::string(PI0GEN_SOURCE_DIR) + "/examples/tables/NIC.dat", here + "/NIC.dat");
  std::ofstream(here + "/in.dat") << nevent << "\n1\n1\n2.0\n0.9\n0.01\n";
  long peak_kib = 0;
  double run_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat", "floor.dat"})
      create_empty(here + "/" + name);
    const ChildResult run = run_child(here, {PI0GEN_PATH}, one_processor);
    const ChildResult floor =
        run_child(here, {WRITE_FLOOR_PATH, "events.dat", "floor.dat"}, one_processor);
    if (!run.ok || !floor.ok) {
      state.SkipWithError("pi0gen or write_floor failed");
      break;
    }
    run_seconds += run.seconds;
    floor_seconds += std::strtod(floor.output.c_str(), nullptr);
    peak_kib = std::max(peak_kib, run.peak_kib);
    state.SetIterationTime(run.seconds);
  }
  fs::remove_all(here);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(nevent) * iterations / run_seconds);
  state.counters["write_floor_s"] = benchmark::Counter(floor_seconds / iterations);
  state.counters["times_the_floor"] = benchmark::Counter(run_seconds / floor_seconds);
  state.counters["peak_rss_MB"] = benchmark::Counter(static_cast<double>(peak_kib) / 1024.0);
}
BENCHMARK(BM_CarbonRun)
    ->ArgNames({"events", "one_processor"})
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
