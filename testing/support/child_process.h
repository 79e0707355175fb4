// Programs a test starts, and what a test says about one that went silent.
//
// A test process often has threads (fake peers, the code under test). A child made by fork() from
// it has only the forking thread, and every lock another thread held at that moment stays held in
// the child for good: malloc's (the sanitizers' allocator has no fork handling), the environment's,
// stdio's. A child that calls setenv or builds a string before exec can then hang there, silent,
// before the program it was to run ever starts. So everything the child needs is made here before
// the child exists, and between the child's start and exec only system calls are made (posix_spawn
// makes the child, or a clone into a new pid namespace when one is asked for).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace orvek {

struct ChildSpec {
  std::string program;             // a path, or a bare name looked up in PATH
  std::vector<std::string> args;   // after argv[0]
  std::string argv0;               // empty: `program`
  std::vector<std::string> env;    // "NAME=value", over this process's environment
  std::vector<std::string> unset;  // names taken out of the child's environment
  // Standard files: empty leaves this process's; "/dev/null" discards. stdout and stderr may name
  // one file, which is then opened once and shared.
  std::string stdin_path, stdout_path, stderr_path;
  std::vector<std::pair<int, int>> fds;  // (a descriptor of this process, its number in the child)
  bool own_group = false;                // a process group of its own, led by the child
  // The first process of a pid namespace of its own (needs root): a supervised service elsewhere on
  // the machine counts and stops display programs in its own namespace only. The program is then
  // its namespace's init, which ignores SIGTERM (it has no handler): stop it with SIGKILL.
  bool own_pid_namespace = false;
};

// Starts the program and returns its pid (as seen from here), or -1 with the reason in *error. The
// program has been exec'd when this returns.
pid_t SpawnChild(const ChildSpec& spec, std::string* error = nullptr);

// Starts the program and waits for its end: its exit status, or -1 when it could not start or
// ended by a signal.
int RunChild(const ChildSpec& spec);

// For a test whose child went silent: whether it reached exec (its /proc/PID/exe), its state and
// where it waits (/proc/PID/wchan, the kernel stack where readable), the same for its own
// children, and a backtrace of each of its threads when gdb is on this machine (bounded to 60 s).
std::string DescribeProcess(pid_t pid);

// The pid of a process that surely ran and has ended: a child that exited and was reaped; -1 when
// none could be started.
pid_t EndedProcessId();

// Threads of this process now: a test that forks to run code of its own (not a program) does so
// only while it has one, for the reason above.
int ThreadsOfThisProcess();

}  // namespace orvek
