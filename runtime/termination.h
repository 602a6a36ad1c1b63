#pragma once
// How a run ends early: by a fatal stop, or by a termination signal (SIGINT,
// SIGTERM, SIGHUP). Either way the parts of the run that hold records not yet
// on their files get to write them first, through the end hooks: the record
// writer saves every complete record, and a stage that holds events not yet
// handed to the writer passes them on before that.
//
// Termination signals are never handled on the thread they interrupt: they
// are blocked in every thread and taken by one watching thread, which runs
// the end hooks in ordinary thread context and then lets the signal end the
// process as it would have without the watcher. A signal that was ignored
// when the run started stays ignored.
#include <signal.h>

namespace pi0 {

enum class EndCause { kFatalStop, kSignal };

// Writes what is held back. Returns false and names the channel and the error
// of a write that failed. After a signal only regular files need to come out
// whole; a hook may leave out anything that could block the end.
using EndHook = bool (*)(EndCause cause, int* failed_channel, int* os_error);

// Hooks run latest added first, each at most once.
void add_end_hook(EndHook hook);
void remove_end_hook(EndHook hook);
// True when every hook succeeded; otherwise names the first failure.
bool run_end_hooks(EndCause cause, int* failed_channel, int* os_error);

// The first of the fatal stop and the signal watcher to call this ends the
// run; the other must then leave the end to it.
bool claim_end();

// Fatal stops that found the end claimed by another thread and wait for it:
// a thread that waits for another one to finish its work must not wait for a
// thread stuck in one of these.
int stops_waiting();
void count_stop_waiting();

// Blocks the termination signals that are not ignored, in this thread and so
// in every thread started after it, and starts the thread that takes them.
// Call it before any other thread is started.
void start_termination_watch();

// SIGINT, SIGTERM and SIGHUP.
sigset_t termination_signals();

}  // namespace pi0
