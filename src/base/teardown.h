// The one clean-up of a run that ends before it succeeds: registered when the
// mode starts, run by die and by the handlers of the signals that end a run,
// just before the process ends.
#pragma once

namespace merkfix {

// Takes away what a run that fails must not leave behind (its temporary
// files, the progress line on a terminal). It may be run again, also from a
// signal handler that interrupts it while it runs, so each of its steps must
// do its work once whatever the order; with inHandler it is called from a
// signal handler and may make async-signal-safe calls only.
using Teardown = void (*)(bool inHandler);

// Registers t as the run's teardown (null: none).
// Requires: the main thread, before the mode starts any other thread.
void setTeardown(Teardown t);

// Runs the registered teardown, if any. Async-signal-safe with inHandler.
void tearDown(bool inHandler);

}  // namespace merkfix
