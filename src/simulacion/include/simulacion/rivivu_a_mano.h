// The reader driven by hand, for tests and benchmarks: one check of the watch loop at a time on
// the caller's thread (in place of the watch thread, which such a reader never starts), and a
// wait for the work already posted to the reader's queue. Nothing of the shipped agent uses it.
#pragma once

#include "reader/rivivu.h"

namespace rq {

struct RivivuAMano {
  // One check: the meter looked for, the decision, a download when one is due.
  static void revisar(Rivivu& rivivu) { rivivu.revisar(); }
  // Returns once every task submitted to the reader's queue before the call has run; never from
  // work on that queue.
  static void esperarCola(Rivivu& rivivu) { rivivu.esperarCola(); }
};

}  // namespace rq
