#pragma once
// Progress of long work on standard error: on a terminal one line kept up to
// date, otherwise a plain line every ten seconds. Nothing is shown for work
// that ends within two seconds.
#include <chrono>
#include <cstdint>
#include <string>

namespace pi0hepmc {

// Where progress goes: `enabled` false shows nothing; `terminal` says that
// standard error is a terminal that nothing else writes on.
struct ProgressDisplay {
  bool enabled = false;
  bool terminal = false;
  const char* program = "pi0hepmc";  // the name that starts every line
};

class Progress {
 public:
  // Shows "<subject>: <done> of <total> events <verb>".
  Progress(const ProgressDisplay& display, int64_t total, std::string subject, const char* verb);

  // One more event. Looks at the clock only every few thousand.
  void step() {
    if (++done_ >= next_look_) look();
  }

  // `done` events in all, counted elsewhere.
  void set_done(int64_t done) {
    done_ = done;
    if (done_ >= next_look_) look();
  }

  // Ends the display with a closing line, if anything was shown.
  void finish();

 private:
  void look();
  void show(bool final);

  using Clock = std::chrono::steady_clock;
  ProgressDisplay display_;
  int64_t total_;
  std::string subject_;
  const char* verb_;
  int64_t done_ = 0;
  int64_t next_look_;
  Clock::time_point start_;
  Clock::time_point last_shown_;
  bool shown_ = false;
};

}  // namespace pi0hepmc
