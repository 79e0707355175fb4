// Whole-file replacement that a crash can't leave half-written: temp file, write, fsync, rename over
// the target, fsync the folder. Readers see the old content or the new, never a mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace orvek::base {

struct AtomicWriteOptions {
  // Permissions of the new file, applied exactly (not reduced by the umask), also when a stale
  // temp file of that name had others.
  mode_t mode = 0644;
  // true: the temp file is the target's name plus ".tmp" (left in place when every rename failed,
  // so the new content is not lost). false: a unique name beside the target, removed on failure.
  bool dot_tmp_name = false;
  // How often the rename is tried; the target is never deleted in between.
  int rename_attempts = 1;
  // Wait after failed attempt n (1-based) before the next one; nothing when empty.
  std::function<std::chrono::milliseconds(int attempt)> retry_wait;
  // Called with the temp file, written and synced, just before it is moved over the target.
  std::function<void(int fd)> before_rename;
  // Test seam: replaces rename(2); returns 0 or an errno value.
  std::function<int(const char* from, const char* to)> rename_fn;
};

// Replaces `target` with `data`. Errors: "write <target>: open <tmp>: <reason>" and the like for
// the temp file and the folder's sync; "replace <target>: rename <tmp> <target>: <reason>" when
// every rename attempt failed. Files are opened with O_CLOEXEC and O_NOFOLLOW; a symlink at the
// temp name is replaced, never followed. The outcome is noted for WriteFailure (write_health.h).
Status WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                       const AtomicWriteOptions& options = {});

// Where text goes piece by piece.
using TextSink = std::function<Status(std::string_view)>;

// The same with the content handed over piece by piece by `produce`, so that a large file never
// has to exist whole in memory. An error of `produce` (as it is) or of a write is returned and the
// target stays as it was; only the file system's outcomes are noted.
Status WriteFileAtomicWith(const std::filesystem::path& target,
                           const std::function<Status(const TextSink&)>& produce,
                           const AtomicWriteOptions& options = {});

// Whether `path` holds exactly the text that `produce` hands over, read and compared piece by piece
// (the comparison stops at the first difference); false when there is no such file. `seen`, when
// given, receives the file's status as it was read. For writers that leave a file alone when it
// already says what they would write.
Result<bool> FileHolds(const std::filesystem::path& path, const std::function<Status(const TextSink&)>& produce,
                       struct stat* seen = nullptr);

// Removes every regular file in `root` and the folders below it (symbolic links are neither
// followed nor removed) for which `leftover` holds. Returns how many were removed; an unreadable
// folder is passed over. For sweeping the leftovers of earlier runs.
int RemoveFilesBelow(const std::filesystem::path& root,
                     const std::function<bool(const std::filesystem::directory_entry&)>& leftover);

// Removes, in `root` and every folder below it (symbolic links are not followed), the unique temp
// files that WriteFileAtomic left behind in a process that has ended ("<target>.tmp-<pid>-<n>" of a
// pid that is not running). Temp files of running processes, this one included, stay. Returns how
// many were removed; an unreadable folder is passed over.
int RemoveAtomicWriteLeftovers(const std::filesystem::path& root);

// Reads a whole file. A missing file is an error of kind kNotFound ("open <path>: no such file
// or directory").
Result<std::string> ReadFile(const std::filesystem::path& path);
// Opens a file to be read in pieces (binary), for a file too large to hold whole. Errors as
// ReadFile gives them.
Result<std::ifstream> OpenFile(const std::filesystem::path& path);

// fsync of a folder, so that a rename inside it survives a power cut.
Status SyncDir(const std::filesystem::path& dir);

}  // namespace orvek::base
