#include "generator/sampler.h"

#include <sched.h>

#include <memory>
#include <optional>

#include "generator/random.h"
#include "generator/trials.h"

namespace pi0 {
namespace {

ChunkEnd chunk_end(EventEnd end) {
  switch (end) {
    case EventEnd::kAccepted:
      return ChunkEnd::kWhole;
    case EventEnd::kIndexFailure:
      return ChunkEnd::kIndexFailure;
    case EventEnd::kDrawsExhausted:
      return ChunkEnd::kDrawsExhausted;
    case EventEnd::kStopped:
      break;
  }
  return ChunkEnd::kStopped;
}

// Samples up to `count` events into `chunk`, each from the draws that
// `draws_for(i)` gives for its i-th event, until one is not accepted: the
// chunk then ends with that event's reason and holds the events before it.
template <class DrawsFor>
void fill_chunk(const TrialSetup& setup, Chunk& chunk, size_t count, const std::atomic<bool>& stop,
                DrawsFor&& draws_for) {
  chunk.count = 0;
  chunk.end = ChunkEnd::kWhole;
  uint64_t trials = 0;
  for (size_t i = 0; i < count; ++i) {
    auto&& draws = draws_for(i);
    const EventEnd end =
        sample_event(setup, draws, chunk.events[i], chunk.bins[i], chunk.fault, trials, stop);
    if (end != EventEnd::kAccepted) {
      chunk.end = chunk_end(end);
      break;
    }
    chunk.count = i + 1;
  }
  chunk.trials = trials;
}

// The legacy sequence: one stream of draws running from event to event, so
// the chunks are sampled one after another by one sampler.
class LegacyChunks final : public ChunkSource {
 public:
  LegacyChunks(const TrialSetup& setup, int32_t ISEED) : setup_(setup), ISEED_(ISEED) {}

  bool independent_chunks() const override { return false; }

  void sample(Chunk& chunk, int64_t, size_t count, const std::atomic<bool>& stop) override {
    LegacyDraws draws(ISEED_);
    fill_chunk(setup_, chunk, count, stop, [&](size_t) -> LegacyDraws& { return draws; });
  }

 private:
  const TrialSetup setup_;
  int32_t ISEED_;
};

// The counter-based generator: the draws of an event depend on the seed,
// the job and the event's number alone, so any chunk is sampled on its own.
class CounterChunks final : public ChunkSource {
 public:
  CounterChunks(const TrialSetup& setup, const CounterRun& run) : setup_(setup), run_(run) {}

  bool independent_chunks() const override { return true; }

  void sample(Chunk& chunk, int64_t first, size_t count, const std::atomic<bool>& stop) override {
    const Philox::key_type key = EventDraws::philox_key(run_.key);
    const uint32_t job_low = EventDraws::low(run_.key.job);
    const uint32_t job_high = EventDraws::high(run_.key.job);
    BatchWords first_batches[kBatchEvents];
    fill_chunk(setup_, chunk, count, stop, [&](size_t i) {
      const int64_t event = run_.first + first + static_cast<int64_t>(i);
      // The first draws of the next few events are computed together.
      const auto in_batch = static_cast<unsigned>(i % kBatchEvents);
      if (in_batch == 0)
        philox_first_blocks(static_cast<uint32_t>(event), job_low, job_high, key, first_batches);
      return EventDraws(run_.key, static_cast<uint32_t>(event), first_batches[in_batch]);
    });
  }

  int64_t job_event(int64_t event) const override { return run_.first + event; }

 private:
  const TrialSetup setup_;
  const CounterRun run_;
};

// The elasticity draw of the run's first trial.
uint32_t first_elasticity_draw(const EventsToMake& what) {
  if (const auto* legacy = std::get_if<LegacyRun>(&what)) {
    int32_t state = legacy->ISEED;
    return next_draw_k(state);
  }
  const auto& counter = std::get<CounterRun>(what);
  return EventDraws(counter.key, static_cast<uint32_t>(counter.first)).next_k();
}

int64_t events_of(const EventsToMake& what) {
  return std::visit([](const auto& run) { return run.count; }, what);
}

}  // namespace

EventLoopResult generate_events(const RunCard& card, const AngleBin& bin,
                                const EnergyIntegrals& sums, const EventsToMake& what,
                                OutputFile& events, unsigned threads) {
  EventLoopResult result;
  const int64_t count = events_of(what);
  if (count < 1) return result;
  if (std::optional<Failure> impossible =
          nothing_can_be_accepted(card.XMIN, bin.ITETA, sums, first_elasticity_draw(what))) {
    result.end.kind = LoopEnd::Kind::kFailed;
    result.end.failure = std::move(*impossible);
    return result;
  }
  const auto lookup = std::make_unique<CellLookup>();
  fill_cell_lookup(*lookup, card.XMIN, bin.ITETA);
  const TrialSetup setup = trial_setup(card, bin, sums, *lookup);
  std::unique_ptr<ChunkSource> source;
  if (const auto* legacy = std::get_if<LegacyRun>(&what)) {
    source = std::make_unique<LegacyChunks>(setup, legacy->ISEED);
  } else {
    source = std::make_unique<CounterChunks>(setup, std::get<CounterRun>(what));
  }
  {
    EventLoop loop(*source, count, threads);
    result.end = loop.run(events);
  }
  result.HNORM = sums.SIGMA / (card.DX * static_cast<double>(count));
  result.draws =
      kDrawsPerTrial * result.end.trials + kDrawsPerAcceptedEvent * static_cast<uint64_t>(count);
  return result;
}

unsigned available_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  return count > 1 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace pi0
