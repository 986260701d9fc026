#pragma once
// What the process guard (guard.cpp) and the process layer (process.cpp) say to each other.
//
// The guard is started in the application's process group, with the command's folder,
// environment, standard streams and descriptors, as
//   mirevo-guard CONTROL REPORT MODE OPEN_FILES
// and runs the command as its only child: alone (MODE "alone"), or leading a session (and with
// it a process group) of its own ("session"), with OPEN_FILES as its soft limit of open files
// (0: the guard's own).
//
// CONTROL is the guard's end of a socket pair whose other end only the application holds. First
// the application sends the command on it: a 32-bit length, then the program's path and the
// command's arguments (its first one included), each ended by a NUL byte; so the command line
// shows in the command's process alone. After that a byte on it asks the guard to kill what it
// guards at once; its end (the application dropped the child, or the application itself is gone,
// however it ended) asks the guard to kill what it guards, reap the command and end. Until then
// the command is never reaped, so its process id, and its group's and session's, stay its own.
//
// REPORT is a pipe to the application that carries records: first one kStarted, then one
// kExited or kSignalled once the command has ended.

#include <cstdint>

namespace platform::process::guard {

inline constexpr const char* kProgramName = "mirevo-guard";
// The longest command it takes (the system's own limit on arguments is far below).
inline constexpr std::uint32_t kLongestCommand = 64u << 20;

enum Kind : std::int32_t {
  kStarted = 1,    // value: the command's process id, or minus the errno of the failed start
  kExited = 2,     // value: the command's exit status
  kSignalled = 3,  // value: the signal that ended the command
};

struct Record {
  std::int32_t kind;
  std::int32_t value;
};

}  // namespace platform::process::guard
