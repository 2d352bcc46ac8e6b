// Work that may block for good (a write to a paused terminal, a sync of a
// slow disk) done with a deadline: it runs on a thread of its own, and the
// caller goes on at the deadline whether it has ended or not.
#ifndef TARNWICK_INTERNAL_VHG_THREAD_VHG_DEADLINE_H_
#define TARNWICK_INTERNAL_VHG_THREAD_VHG_DEADLINE_H_

#include <chrono>
#include <functional>

namespace tarnwick {

// Runs work on a thread of its own and waits until it ends or deadline
// passes. True when it ended in time. Past the deadline the thread is left
// to finish on its own, so work must own everything it touches (capture by
// value, shared pointers), and must not log: the process may be ending.
bool RunWithin(std::chrono::steady_clock::time_point deadline, std::function<void()> work);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_THREAD_VHG_DEADLINE_H_
