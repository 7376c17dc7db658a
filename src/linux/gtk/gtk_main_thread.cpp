#include "linux/gtk/gtk_main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace pelliton::gtk {

namespace {

struct MainQueue {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;  // an idle source is pending and will drain the queue
};

MainQueue& queue() {
  static MainQueue* q = new MainQueue;  // lives to the process's end: workers may post at exit
  return *q;
}

std::thread::id main_id;

gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(q.m);
    batch.swap(q.jobs);
    q.scheduled = false;
  }
  for (auto& job : batch) {
    try {
      job();
    } catch (...) {
      // No exception may cross into GLib; the job's own failure handling has had its say.
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> job) {
  auto& q = queue();
  bool schedule = false;
  {
    std::lock_guard lk(q.m);
    q.jobs.push_back(std::move(job));
    if (!q.scheduled) schedule = q.scheduled = true;
  }
  // The default main context is the GTK loop's; g_idle_add is thread-safe and wakes it.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

bool on_main_thread() { return std::this_thread::get_id() == main_id; }
void mark_main_thread() { main_id = std::this_thread::get_id(); }

}  // namespace pelliton::gtk
