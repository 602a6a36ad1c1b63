#pragma once
// How a run ends early, whether by a fatal stop or by a termination signal:
// either way the record writer first gets to put every complete record on its
// file. The writer registers that as the save hook.
#include <signal.h>

namespace pi0 {

// SIGINT, SIGTERM and SIGHUP.
sigset_t termination_signals();

// Writes what is complete to every open result file, using only
// async-signal-safe calls. Returns false and names the channel and the error
// of a write that failed.
using SaveHook = bool (*)(int* failed_channel, int* os_error);
void set_save_hook(SaveHook hook);

// Runs the save hook once, if one is set; true when there was nothing to
// save or everything was saved.
bool run_save_hook(int* failed_channel, int* os_error);

// Catches the termination signals: the handler runs the save hook, then ends
// the process the way the signal would have ended it.
void install_termination_handlers();

}  // namespace pi0
