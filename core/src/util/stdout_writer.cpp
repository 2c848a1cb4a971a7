#include "util/stdout_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quorvex {

namespace {

constexpr std::size_t kFlushAbove = 8192;

struct Writer {
  std::mutex mutex;
  std::string pending;
  // The last write stopped at a signal with text left pending (Ctrl-C while nobody read).
  bool stalled = false;
};

StdoutWaitHooks g_hooks;

class Waiting;
std::size_t write_all(std::string_view text, Waiting* waiting, bool& interrupted,
                      bool stop_on_signal);

// Without hooks: a signal does not stop the write.
void flush_pending(Writer& w) {
  if (w.pending.empty()) return;
  bool interrupted = false;
  write_all(w.pending, nullptr, interrupted, false);
  w.pending.clear();
}

// At exit, after a write stopped at a signal: what the descriptor takes without waiting, the
// rest dropped. That text waits for a reader that may never come, and the signal that stopped
// it asked the process to end, not to wait at its exit for good.
void write_without_waiting(Writer& w) {
  std::string_view text = w.pending;
  while (!text.empty()) {
    pollfd fd{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fd.revents & POLLOUT) == 0) break;
    // No more than PIPE_BUF: a pipe that reports room takes that much without a wait.
    const ssize_t n =
        ::write(STDOUT_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  w.pending.clear();
}

// Never destroyed: the exit-time flush may run after static destructors have started.
Writer& writer() {
  static Writer* w = [] {
    auto* made = new Writer;
    std::atexit([] {
      // A thread that waits for a full pipe for good holds the writer: the process still exits.
      Writer& at_exit = writer();
      std::unique_lock lock(at_exit.mutex, std::try_to_lock);
      if (!lock.owns_lock()) return;
      if (at_exit.stalled) {
        write_without_waiting(at_exit);
      } else {
        flush_pending(at_exit);
      }
    });
    return made;
  }();
  return *w;
}

// The host's lock, let go at the first wait of one stdout_write and taken back at its end.
class Waiting {
public:
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (let_go_) g_hooks.take_back(token_);
  }
  void let_go() {
    if (let_go_ || g_hooks.let_go == nullptr) return;
    token_ = g_hooks.let_go();
    let_go_ = true;
  }

private:
  void* token_ = nullptr;
  bool let_go_ = false;
};

// How much of `text` went out: all of it unless a signal interrupted the wait and
// `stop_on_signal` asks to stop there (`interrupted` is then set), or unless the stream failed,
// whose text is dropped.
std::size_t write_all(std::string_view text, Waiting* waiting, bool& interrupted,
                      bool stop_on_signal) {
  std::size_t done = 0;
  while (done < text.size()) {
    if (waiting != nullptr) waiting->let_go();
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) return text.size(); // a broken or closed stream: the text is dropped
      if (stop_on_signal) {
        interrupted = true;
        return done;
      }
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes the pending text up to its last newline, or all of it past kFlushAbove.
void write_complete_lines(Writer& w, Waiting& waiting, bool& interrupted) {
  std::size_t end = w.pending.rfind('\n');
  end = end == std::string::npos ? 0 : end + 1;
  if (w.pending.size() > kFlushAbove) end = w.pending.size();
  if (end == 0) return;
  const std::string_view lines = std::string_view(w.pending).substr(0, end);
  w.pending.erase(0, write_all(lines, &waiting, interrupted, true));
}

} // namespace

void set_stdout_wait_hooks(StdoutWaitHooks hooks) {
  g_hooks = hooks;
}

WriteStatus stdout_write(std::string_view text) {
  Writer& w = writer();
  // Declared first, so that the host's lock is taken back only after the writer is left: the
  // host's lock is never waited for with the writer held, and the writer is only waited for
  // without the host's lock.
  Waiting waiting;
  std::unique_lock lock(w.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    waiting.let_go();
    lock.lock();
  }
  bool interrupted = false;
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline != std::string_view::npos && w.pending.empty()) {
    // The common case: whole lines straight from the text, without a copy.
    const std::string_view lines = text.substr(0, last_newline + 1);
    w.pending.append(lines.substr(write_all(lines, &waiting, interrupted, true)));
    w.pending.append(text.substr(last_newline + 1));
  } else {
    w.pending.append(text);
    write_complete_lines(w, waiting, interrupted);
  }
  w.stalled = interrupted;
  return interrupted ? WriteStatus::Interrupted : WriteStatus::Done;
}

void stdout_flush() {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  flush_pending(w);
}

bool stdout_flush(bool (*interrupted)(void* data), void* data) {
  Writer& w = writer();
  for (;;) {
    {
      std::lock_guard lock(w.mutex);
      if (w.pending.empty()) return true;
      bool stopped = false;
      w.pending.erase(0, write_all(w.pending, nullptr, stopped, true));
      w.stalled = stopped;
      if (!stopped) return true;
    }
    // Asked with the writer left: the check may run host code that prints.
    if (interrupted != nullptr && interrupted(data)) return false;
  }
}

} // namespace quorvex
