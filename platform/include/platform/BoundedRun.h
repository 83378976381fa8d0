#pragma once
// Work that runs for a very long time on some inputs (a regular expression's match over a long
// value) runs on the calling thread under a bound of that thread's processor time. A watch looks at
// every bounded run every few milliseconds; once a run has used its budget, the watch abandons it
// where it stands: a signal takes the thread back to where the run began.
//
// So only work that can be left anywhere may run bounded: it takes no lock, keeps nothing that
// outlives it, calls nothing that does, or holds the abandonment off while it does.
#include <chrono>
#include <string>

namespace platform {

// The work's result, or `abandoned` once the work has used at least `budget` of the thread's
// processor time; it is left within a few milliseconds more. A pause of the whole machine by its
// host, which the system charges to the running thread, counts as a few milliseconds only.
// Bounded work that starts bounded work runs it as part of its own run.
// `unwatched`, and the work is not run, when nothing can bound it: the watch's thread has not
// started (a failed start is tried again at a later run, a second after the last try at the
// earliest) or the thread's processor clock cannot be read. BoundFailure() tells why.
int RunBounded(int (*work)(void* context), void* context, std::chrono::milliseconds budget, int abandoned,
               int unwatched);

// Why the last run that came back unwatched could not be bounded.
std::string BoundFailure();

// Between the two calls, bounded work on this thread is not abandoned: an abandonment that falls due
// meanwhile takes place at the release. The calls nest, and outside bounded work they do nothing.
void HoldAbandonment();
void ReleaseAbandonment();

}  // namespace platform
