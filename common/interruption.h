// Ctrl-C (SIGINT) and SIGTERM as a request to stop, for programs that make
// temporary files or hold an open batch: watch() installs a handler that
// only notes the signal; the program's loops ask requested() between items,
// stop there, let their cleanup run, and the program ends with exitCode()
// (128 + the signal: 130 or 143) after a line saying it was interrupted
// (cli::guardedMain prints it). A second signal ends the process at once, as
// if nothing watched. A reader of standard output that went away (SIGPIPE,
// `... | head`) is a request to stop as well, so that the program cleans up
// instead of dying with its temporary files; the writes after it fail
// without ending the process. Process-wide state; requested() may be asked
// from any thread.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>

#include "machine/os.h"

namespace interruption {

namespace detail {
inline volatile std::sig_atomic_t caughtSignal = 0;

inline void noteSignal(int signal) {
  if (machine::isBrokenPipe(signal)) {
    if (caughtSignal == 0) caughtSignal = signal;
    return;
  }
  if (caughtSignal != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  caughtSignal = signal;
}
}  // namespace detail

// Installs the handler for SIGINT, SIGTERM and SIGPIPE.
inline void watch() { machine::watchStopSignals(detail::noteSignal); }

// True once SIGINT or SIGTERM arrived after watch().
inline bool requested() { return detail::caughtSignal != 0; }

// The signal that arrived, 0 when none did.
inline int signalNumber() { return detail::caughtSignal; }

// The exit code of an interrupted run: 128 + the signal.
inline int exitCode() { return 128 + detail::caughtSignal; }

// "SIGINT", "SIGTERM" or "SIGPIPE".
inline const char* signalName() {
  if (machine::isBrokenPipe(detail::caughtSignal)) return "SIGPIPE";
  return detail::caughtSignal == SIGTERM ? "SIGTERM" : "SIGINT";
}

// Throws std::runtime_error("interrupted by SIGINT") once a signal arrived:
// for loops deep in a program, whose objects then clean up as the stack
// unwinds. cli::guardedMain prints no line of its own for it.
inline void stopIfRequested() {
  if (requested()) throw std::runtime_error(std::string("interrupted by ") + signalName());
}

}  // namespace interruption
