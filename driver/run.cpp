#include "driver/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "generator/histogram.h"
#include "generator/random.h"
#include "generator/sampler.h"
#include "runtime/failure.h"
#include "runtime/fatal_stop.h"
#include "runtime/termination.h"
#include "textio/reader.h"
#include "textio/results.h"
#include "textio/writer.h"
#include "xsec/integrals.h"
#include "xsec/pairs.h"
#include "xsec/run_card.h"
#include "xsec/tables.h"

namespace pi0 {
namespace {

// The file channel of every file of a run; the diagnostics quote them.
constexpr int kChannelRunCard = 1;
constexpr int kChannelD2sdtetadx = 2;
constexpr int kChannelProcess1Table = 3;
constexpr int kChannelWnc = 4;
constexpr int kChannelWni = 5;
constexpr int kChannelWnii = 6;
constexpr int kChannelDsdteta = 7;
constexpr int kChannelEvents = 8;

// The run's files, static like every array of the run.
InputChannel g_run_card(kChannelRunCard);
TableFiles g_tables{InputChannel(kChannelProcess1Table), InputChannel(kChannelWnc),
                    InputChannel(kChannelWni), InputChannel(kChannelWnii)};
OutputFile g_d2sdtetadx(kChannelD2sdtetadx);
OutputFile g_dsdteta(kChannelDsdteta);
OutputFile g_events(kChannelEvents);

}  // namespace

std::string stream_overlap_warning(uint32_t stream, uint64_t draws) {
  const uint64_t overlapped = (draws - 1) / kStreamLength;
  std::string text = "pi0gen: warning: the run took " + std::to_string(draws) +
                     " random draws, more than the " + std::to_string(kStreamLength) +
                     " of stream " + std::to_string(stream) + ": ";
  if (overlapped >= kStreamCount) {
    // Past the whole cycle: the sequence came round to its own start.
    text += "more than the whole cycle of " + std::to_string(kStreamCount * kStreamLength) +
            " draws, so its later events repeat its own earlier draws and every stream's";
  } else if (overlapped == kStreamCount - 1) {
    text += "it used every other stream too, so it shares draws with a run on any stream";
  } else {
    const uint64_t first = (stream + 1) % kStreamCount;
    const uint64_t last = (stream + overlapped) % kStreamCount;
    text += "it went on into ";
    text += overlapped == 1 ? "stream " + std::to_string(first)
                            : "the next " + std::to_string(overlapped) + " streams, " +
                                  std::to_string(first) + " to " + std::to_string(last);
    text += ", so it shares draws with runs there";
  }
  text +=
      ". Its results are complete and valid. For independent jobs this long, leave each job "
      "enough streams (pi0scan --stream-step) or use the counter-based generator (--seed), "
      "which has no such limit\n";
  return text;
}

namespace {

// The events of the run and their random numbers: all of the card's NEVENT
// from the legacy stream's start, or from the counter-based generator the
// whole job or the range asked for.
EventsToMake events_to_make(const Options& options, const RunCard& card) {
  const int64_t events = card.NEVENT > 0 ? card.NEVENT : 0;
  if (!options.seed) return LegacyRun{stream_start(options.stream), events};
  CounterRun run;
  run.key = {*options.seed, options.job};
  if (!options.events) {
    run.count = events;
    return run;
  }
  const EventRange& range = *options.events;
  if (range.first + range.count > events) {
    usage_error("--events " + std::to_string(range.first) + ":" + std::to_string(range.count) +
                " goes beyond the " + std::to_string(events) + " events of the run card's NEVENT");
  }
  run.first = range.first;
  run.count = range.count;
  return run;
}

// Each file's records go to the system before the run writes to another
// file: a refused write then stops the run at its place in the order of
// the records (runtime/termination.h, "What the run reports").
void hand_over(OutputFile& file) {
  stop_on_failure(flush_output(file));
}

}  // namespace

int run(const Options& options) {
  // Every failure a lower layer reports ends the run here, with its
  // diagnostic, before anything else is done (runtime/termination.h).
  // DSDE, DS and NX are static and start at zero.
  stop_on_failure(g_run_card.open(kRunCardName));
  stop_on_failure(OPEN_OUTPUT(g_d2sdtetadx, "d2sdtetadx.dat"));
  const RunCard card = value_or_stop(read_run_card(g_run_card));
  g_run_card.close();
  // An event range beyond the card's NEVENT is a usage error: found here,
  // before anything is written.
  const EventsToMake what = events_to_make(options, card);

  stop_on_failure(load_grid(card.IPROC, card.ITARGET, g_tables));
  const AngleBin bin = choose_angle_bin(card);
  const EnergyIntegrals sums = integrate(card.XMIN, bin.ITETA);

  stop_on_failure(OPEN_OUTPUT(g_dsdteta, "dsdteta.dat"));
  stop_on_failure(OPEN_OUTPUT(g_events, "events.dat"));
  const SelectionPair* pair = find_pair(card.IPROC, card.ITARGET);
  stop_on_failure(write_run_titles(pair != nullptr ? pair->title : std::string_view(), g_d2sdtetadx,
                                   g_dsdteta, g_events));
  stop_on_failure(write_header(g_events, kEventsFile, {card.XMIN, bin.TETA_C, bin.DTETA}));

  const unsigned threads =
      options.threads != 0 ? options.threads : std::min(available_processors(), kMostThreads);
  for (OutputFile* file : {&g_d2sdtetadx, &g_dsdteta, &g_events}) hand_over(*file);

  const EventLoopResult loop = generate_events(card, bin, sums, what, g_events, threads);
  switch (loop.end.kind) {
    case LoopEnd::Kind::kComplete:
      break;
    case LoopEnd::Kind::kFailed:
      fatal_stop(loop.end.failure);
    case LoopEnd::Kind::kStopped:
      // A signal or a fatal stop on another thread is ending the run.
      wait_for_the_end();
  }
  hand_over(g_events);

  stop_on_failure(write_x_table(g_d2sdtetadx, card, bin, sums, loop.HNORM));
  hand_over(g_d2sdtetadx);
  stop_on_failure(write_ds_table(g_dsdteta, card));

  stop_on_failure(CLOSE_OUTPUT(g_d2sdtetadx));
  close_tables(g_tables);
  stop_on_failure(CLOSE_OUTPUT(g_dsdteta));
  stop_on_failure(CLOSE_OUTPUT(g_events));
  finish_run();
  // Only a run that chose its stream is told that it outgrew it: without the
  // option a run is the plain run it always was, silent.
  if (options.stream_chosen && loop.draws > kStreamLength) {
    const std::string warning = stream_overlap_warning(options.stream, loop.draws);
    const ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
    (void)ignored;
  }
  return 0;
}

}  // namespace pi0
