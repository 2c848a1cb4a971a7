#include "util/stdout_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quorvex {

namespace {

constexpr std::size_t kFlushAbove = 8192;

struct Writer {
  std::mutex mutex;
  std::string pending;
};

StdoutWaitHooks g_hooks;

class Waiting;
std::size_t write_all(std::string_view text, Waiting* waiting, bool& interrupted);

// Without hooks: a signal does not stop the write.
void flush_pending(Writer& w) {
  if (w.pending.empty()) return;
  bool interrupted = false;
  write_all(w.pending, nullptr, interrupted);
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
      if (lock.owns_lock()) flush_pending(at_exit);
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

// How much of `text` went out: all of it unless a signal interrupted the wait (`interrupted` is
// then set) or unless the stream failed, whose text is dropped.
std::size_t write_all(std::string_view text, Waiting* waiting, bool& interrupted) {
  std::size_t done = 0;
  while (done < text.size()) {
    if (waiting != nullptr) waiting->let_go();
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) return text.size(); // a broken or closed stream: the text is dropped
      if (waiting != nullptr) {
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
  w.pending.erase(0, write_all(std::string_view(w.pending).substr(0, end), &waiting, interrupted));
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
    w.pending.append(lines.substr(write_all(lines, &waiting, interrupted)));
    w.pending.append(text.substr(last_newline + 1));
  } else {
    w.pending.append(text);
    write_complete_lines(w, waiting, interrupted);
  }
  return interrupted ? WriteStatus::Interrupted : WriteStatus::Done;
}

void stdout_flush() {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  flush_pending(w);
}

} // namespace quorvex
