// The process's standard output as the language writes to it: the printing builtins and the
// default `console` handler share this one writer, so their texts come out in the order they were
// written.
//
// Line-buffered: text reaches file descriptor 1 when a newline is written (up to and including
// the last newline), when the pending text passes 8 KiB, when stdout_flush is called, before a
// read of standard input, and when the process exits normally. It is independent of Python's
// sys.stdout and of C's stdout, which keep buffers of their own. A write that fails (a closed
// pipe, a full disk) drops the text it could not write and is otherwise ignored: printing never
// fails and never ends the process.
//
// A write may wait for good (a pipe that nobody reads). A host whose callers hold a lock of their
// own while they print (Python's interpreter lock) gives the writer hooks to let that lock go for
// the wait, and learns from stdout_write when a signal interrupted the wait, so that it can run
// its signal handlers (Ctrl-C) and either give up or go on writing.
#pragma once

#include <string_view>

namespace quorvex {

struct StdoutWaitHooks {
  // Called before stdout_write waits (for the writer or for the descriptor); answers what
  // take_back needs. take_back is called once the writer is left again.
  void* (*let_go)() = nullptr;
  void (*take_back)(void* token) = nullptr;
};
// Set once, before any write; the default hooks do nothing.
void set_stdout_wait_hooks(StdoutWaitHooks hooks);

enum class WriteStatus {
  Done,
  // A signal interrupted a wait for the descriptor. Nothing is lost: the text not yet written is
  // pending, and stdout_write of an empty text goes on where the write stopped.
  Interrupted,
};

// Only stdout_write uses the hooks: its callers hold the host's lock when hooks are set.
WriteStatus stdout_write(std::string_view text);
void stdout_flush();
// stdout_flush for a caller that does not hold the host's lock (the hooks are not used) and
// must stay interruptible, such as a read that shows its prompt first: when a signal interrupts
// the wait, `interrupted` is asked, with the writer left, and true stops the flush with the rest
// still pending (answered false).
bool stdout_flush(bool (*interrupted)(void* data), void* data);

} // namespace quorvex
