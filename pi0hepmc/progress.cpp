#include "pi0hepmc/progress.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace pi0hepmc {
namespace {

constexpr int64_t kLookEvery = 16384;
constexpr double kQuietSeconds = 2.0;
constexpr double kTerminalEvery = 0.5;
constexpr double kPlainEvery = 10.0;

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Progress::Progress(const ProgressDisplay& display, int64_t total, std::string subject,
                   const char* verb)
    : display_(display),
      total_(total),
      subject_(std::move(subject)),
      verb_(verb),
      next_look_(display.enabled ? kLookEvery : INT64_MAX),
      start_(Clock::now()),
      last_shown_(start_) {}

void Progress::look() {
  next_look_ = done_ + kLookEvery;
  Clock::time_point now = Clock::now();
  if (seconds_between(start_, now) < kQuietSeconds) return;
  double every = display_.terminal ? kTerminalEvery : kPlainEvery;
  if (shown_ && seconds_between(last_shown_, now) < every) return;
  last_shown_ = now;
  show(false);
}

void Progress::show(bool final) {
  double elapsed = seconds_between(start_, Clock::now());
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  char line[160];
  if (final) {
    std::snprintf(line, sizeof line, ": %lld events %s in %.1f s, %.0f events/s",
                  static_cast<long long>(done_), verb_, elapsed, rate);
  } else {
    double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0.0;
    std::snprintf(
        line, sizeof line, ": %lld of %lld events %s (%.0f%%), %.0f events/s, %.0f s left",
        static_cast<long long>(done_), static_cast<long long>(total_), verb_,
        100.0 * static_cast<double>(done_) / static_cast<double>(total_), rate, std::ceil(left));
  }
  // On a terminal the line is rewritten in place; the trailing blanks wipe
  // out the end of a longer line shown before.
  std::string text;
  if (display_.terminal) text += '\r';
  text += display_.program;
  text += ": ";
  text += subject_;
  text += line;
  if (display_.terminal) text += "   ";
  if (!display_.terminal || final) text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::finish() {
  if (display_.enabled && shown_) show(true);
}

}  // namespace pi0hepmc
