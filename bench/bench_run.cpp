// A whole run: pi0gen on the carbon example at 2.0 degrees, XMIN 0.9, with
// 10^7 events, in a fresh working directory. Reports events per second and
// the peak resident memory of the generator process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void BM_CarbonRun(benchmark::State& state) {
  const int64_t nevent = state.range(0);
  char dir[] = "/tmp/pi0gen-run-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  fs::copy(std::string(PI0GEN_SOURCE_DIR) + "/examples/tables/NIC.dat",
           std::string(dir) + "/NIC.dat");
  std::ofstream(std::string(dir) + "/in.dat") << nevent << "\n1\n1\n2.0\n0.9\n0.01\n";
  long peak_kib = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      std::ofstream(std::string(dir) + "/" + name).flush();
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
      if (chdir(dir) != 0) _exit(127);
      char* arguments[] = {const_cast<char*>(PI0GEN_PATH), nullptr};
      execv(PI0GEN_PATH, arguments);
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pi0gen failed");
      break;
    }
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
  }
  fs::remove_all(dir);
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(nevent) * state.iterations() / seconds);
  state.counters["peak_rss_MB"] = benchmark::Counter(peak_kib / 1024.0);
}
BENCHMARK(BM_CarbonRun)->Arg(10000000)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
