#pragma once
// Hand-over of work to the GTK main thread, in one queue: whatever any thread hands over
// runs on the main thread in the order of hand-over, so page callbacks, scheme answers and
// dialog openings keep their order. (g_main_context_invoke runs at once when called on the
// main thread, which would let such work overtake what other threads queued before it.)
#include <functional>

namespace pelliton::gtk {

// Thread-safe; never blocks on the main thread. The job runs later, from the main loop,
// even when this is called on the main thread. An exception a job throws is dropped.
void post_to_main(std::function<void()> job);

// True on the thread that runs the GTK main loop (the thread that called mark_main_thread).
bool on_main_thread();
void mark_main_thread();

}  // namespace pelliton::gtk
