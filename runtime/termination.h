#pragma once
// How a run ends early, and the end hooks that save what it holds.
//
// ===========================================================================
// The shutdown protocol (every other file points here)
// ===========================================================================
//
// A run ends in one of three ways:
//   - normally: the run has written every record and closed its files, and
//     claims the end (finish_run) before it exits with status 0;
//   - by the fatal stop (fatal_stop.h). A lower layer that meets a failure
//     reports it to its caller (failure.h); the run (driver/) decides and
//     calls the fatal stop. Only an index check of DSDE, DS or NX
//     (checks.h), memory or a thread running out (process.h) and the run
//     itself call it; it writes one diagnostic and the call-stack listing
//     to standard error and ends the process with the diagnostic number as
//     exit status;
//   - by a termination signal: SIGINT, SIGTERM or SIGHUP
//     (kTerminationSignals), unless it was ignored when the run started
//     (nohup), which it stays.
//
// Claiming the end. The first of the three to call claim_end() ends the
// run; the others leave the end to it and wait for the process to end
// (wait_for_the_end), so that a run stopped by a signal never goes on to
// exit 0 with its events missing, and a run that has finished is not
// turned into a failure by a signal that comes after:
//   - a fatal stop that finds the end claimed pauses for ever;
//   - the watching thread, taking a signal after the end was claimed,
//     pauses for ever: whoever claimed it ends the process;
//   - the run, finishing after a signal claimed the end, pauses for ever.
// A fatal stop met again on the thread that is already ending the run
// (memory running out while it writes) goes on with that end: the hooks not
// yet run still run once, and its own diagnostic is reported.
//
// The watching thread. Termination signals are never handled on the thread
// they interrupt: start_termination_watch() blocks them in every thread and
// one watching thread takes them with sigwait. It claims the end, runs the
// end hooks with EndCause::kSignal in ordinary thread context, then restores
// the signal's default action and raises it, so that the process ends as it
// would have without the watcher. A forked child starts its own watcher.
//
// End hooks. A part of the run that holds records not yet on their files,
// or threads that must stop, registers an end hook (EndHook: a function and
// its context) for as long as it holds them: the event loop
// (generator/event_loop.h) and every open result file (textio/writer.h).
// The thread that claimed the end runs them from run_end_hooks(): lowest
// rank first, among equal ranks latest added first, each at most once. The
// event loop ranks first (kRankLoop): it stops its samplers and its writer
// takes nothing more, so that no record joins a file behind the back of
// that file's hook. The files follow in the order of their channels (their
// rank is their channel). Nothing limits the number of hooks; a hook's
// registration lives in its owner, and removing a hook that another thread
// is running waits until that run has returned.
//
// What a hook may do: write what is already whole, and nothing that can
// wait for another thread of the run. The event loop's hook only raises its
// stop flag; it never waits for a sampler, whose event may take billions of
// trials. A file's hook writes its complete records, and after a signal
// only to a regular file: a pipe nobody reads could hold the end for ever;
// after a signal what went into a pipe may end inside a record. A hook
// takes the locks it needs and keeps them: the process ends right after,
// and nothing may write behind the hook's back.
//
// What the run reports. A fatal stop reports its own diagnostic unless a
// hook reports a failure (a refused write, 38, with its channel and the
// system's error): then the first failure, in the order the hooks run, is
// what the run reports. The run hands each file's records to the system
// before it goes on to write to another file, so the only records a hook
// can still hold are those of the file being written when the stop came:
// they came before the stop, and had they been written at once, their
// refused write would have stopped the run first.
//
// The stops that wait: a fatal stop that finds the end claimed, the
// watching thread after the end was claimed, a run finishing after a
// signal, and a thread removing a hook that is being run; the thread that
// ends the run never waits for any of them.
// ===========================================================================
#include <signal.h>

#include <array>

#include "runtime/failure.h"

namespace pi0 {

// The signals that end a run early, saving its records first.
inline constexpr std::array<int, 3> kTerminationSignals{SIGINT, SIGTERM, SIGHUP};

// kTerminationSignals as a signal set.
inline sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kTerminationSignals) sigaddset(&set, signal_number);
  return set;
}

enum class EndCause { kFatalStop, kSignal };

// Hooks of a rank run before those of higher ranks: the event loop's before
// any file's; a file's rank is its channel.
inline constexpr int kRankLoop = 0;

// One end hook: `function(context, cause)` writes what the hook's owner holds
// and returns the failure of a write that was refused. Its owner keeps it
// for as long as the hook may run and removes it before it goes away (the
// destructor does).
class EndHook {
 public:
  using Function = Status (*)(void* context, EndCause cause);

  EndHook(Function function, void* context, int rank)
      : function_(function), context_(context), rank_(rank) {}
  ~EndHook();
  EndHook(const EndHook&) = delete;
  EndHook& operator=(const EndHook&) = delete;

 private:
  friend void add_end_hook(EndHook& hook);
  friend void remove_end_hook(EndHook& hook);
  friend Status run_end_hooks(EndCause cause);

  enum class State { kIdle, kRegistered, kRunning };

  const Function function_;
  void* const context_;
  const int rank_;
  // The registry's list, ordered as the hooks run; changed under its mutex.
  State state_ = State::kIdle;
  EndHook* next_ = nullptr;
};

// Registers a hook; one that is registered already stays where it is.
void add_end_hook(EndHook& hook);
// Takes a hook out; waits while another thread runs it.
void remove_end_hook(EndHook& hook);
// Runs every registered hook once, in order, and takes it out. Returns the
// first failure a hook reported.
Status run_end_hooks(EndCause cause);

// The first of the fatal stop, the signal watcher and the finished run to
// call this ends the run; the others must then leave the end to it.
bool claim_end();

// For a thread that found the end claimed by another: waits until that one
// ends the process.
[[noreturn]] void wait_for_the_end();

// The run has written everything: it claims the end, or waits while a
// signal that came first ends the process.
void finish_run();

// Blocks the termination signals that are not ignored, in this thread and so
// in every thread started after it, and starts the thread that takes them.
// Call it before any other thread is started. Returns 0, or the system's
// error when the thread could not be started; the signals are then left
// as they were.
int start_termination_watch();

}  // namespace pi0
