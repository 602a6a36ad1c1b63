#pragma once
// What the process needs in place before a run opens its first file.
namespace pi0 {

// - Descriptors 0, 1 and 2 are occupied (by /dev/null where closed), so that
//   no result file can receive one of them and with it a diagnostic.
// - SIGPIPE and SIGXFSZ are ignored: a pipe whose reader has gone and a file
//   size limit then make a write fail, and the run reports it like any
//   refused write instead of dying without a word.
// - Running out of memory ends the run with a diagnostic.
// - Termination signals are taken by the watching thread (termination.h);
//   a run whose watching thread cannot be started ends with the diagnostic
//   of memory running out, before it opens a file.
void prepare_process();

}  // namespace pi0
