#include "util/stdin_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/stdout_writer.hpp"

namespace quorvex {

namespace {

struct Reader {
  std::mutex mutex;
  std::string buffered; // read from the descriptor, not yet handed out
  bool at_end = false;  // the descriptor reported the end of input once
};

Reader& reader() {
  static Reader* r = new Reader; // never destroyed, like the writer
  return *r;
}

LineRead take_line(Reader& r, std::size_t length, bool had_newline) {
  LineRead out{LineStatus::Line, r.buffered.substr(0, length)};
  r.buffered.erase(0, had_newline ? length + 1 : length);
  if (had_newline && !out.line.empty() && out.line.back() == '\r') out.line.pop_back();
  return out;
}

} // namespace

LineRead read_stdin_line(InterruptCheck interrupted, void* data) {
  // A prompt that a standard output nobody reads keeps waiting must not keep Ctrl-C out.
  if (!stdout_flush(interrupted, data)) return {LineStatus::Interrupted, {}};
  Reader& r = reader();
  std::unique_lock lock(r.mutex);
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t newline = r.buffered.find('\n', scanned);
    if (newline != std::string::npos) return take_line(r, newline, true);
    scanned = r.buffered.size();
    if (r.at_end) {
      // The end of input is answered once after the last line; a later read tries the
      // descriptor again (a terminal may deliver more after Ctrl-D).
      r.at_end = false;
      if (r.buffered.empty()) return {LineStatus::EndOfInput, {}};
      return take_line(r, r.buffered.size(), false);
    }
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        if (interrupted == nullptr) continue;
        // Asked with the reader left: the check runs the host's signal handlers, which may read a
        // line themselves. Another read may take what is buffered meanwhile.
        lock.unlock();
        if (interrupted(data)) return {LineStatus::Interrupted, {}};
        lock.lock();
        scanned = 0;
        continue;
      }
      return {LineStatus::ReadError, {}};
    }
    if (n == 0) {
      r.at_end = true;
      continue;
    }
    r.buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

} // namespace quorvex
