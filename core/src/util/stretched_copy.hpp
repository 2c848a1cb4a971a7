// Copies of very long texts made a stretch at a time, with a question between stretches. One
// copy of a gigabyte takes most of a second (the pages it writes are new), too long for Ctrl-C
// to wait on; the asker is the machine's interrupt poll.
#pragma once

#include <cstddef>
#include <cstring>

namespace quorvex {

// Whether a copy in progress must stop; `context` is the asker's own.
using StopAsker = bool (*)(const void* context);

// Texts shorter than this are copied in one go; longer ones a stretch of this length at a time.
inline constexpr std::size_t kCopyStretch = std::size_t{16} << 20;

// Copies n bytes, asking `stop` (when given) before each stretch after the first; answers false,
// with the copy unfinished, as soon as it says stop.
inline bool copy_in_stretches(char* to, const char* from, std::size_t n, StopAsker stop,
                              const void* context) {
  for (std::size_t done = 0; done < n; done += kCopyStretch) {
    if (done > 0 && stop != nullptr && stop(context)) return false;
    const std::size_t stretch = n - done < kCopyStretch ? n - done : kCopyStretch;
    std::memcpy(to + done, from + done, stretch);
  }
  return true;
}

} // namespace quorvex
