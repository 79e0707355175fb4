// How many bytes a process has handed to write(2) and its kin, over its whole life: the figure a
// test watches to tell whether work that writes a lot was done again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace orvek::testing {

// "wchar" of /proc/<pid>/io (0: this process), whatever the file system; nothing once the process
// is gone or the kernel keeps no such account.
std::optional<std::uint64_t> BytesWritten(pid_t pid = 0);

}  // namespace orvek::testing
