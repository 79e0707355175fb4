// The free space that writers of large files (downloads, package imports) leave on the disk they
// write to, so the service's state files and logs, and the system around it, can still be written
// while a big file grows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace orvek::base {

// What every large write leaves free on its file system.
inline constexpr std::uint64_t kKeepFreeBytes = 64ull << 20;

// Bytes an unprivileged writer may still use on the file system of `fd`; nothing when that can't
// be read.
std::optional<std::uint64_t> FreeBytes(int fd);
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(int fd)>;

// "not enough disk space: <detail>", of kind kNoSpace.
Error NotEnoughSpace(std::string detail);

// Holds a floor of free space while files grow. Other writers share the disk, so it is read again
// after every few MiB; when it can't be read, writing goes on.
class SpaceFloor {
 public:
  // `probe` stands in for FreeBytes (tests).
  explicit SpaceFloor(std::uint64_t keep_free = kKeepFreeBytes, FreeSpaceProbe probe = nullptr);

  // Whether `need` more bytes fit on the file system of `fd` above the floor (a size known before
  // the bytes come).
  bool Fits(int fd, std::uint64_t need);
  // Whether `n` more bytes may be written to `fd` and still leave the floor, `held` bytes taken
  // before and not yet written (a write buffer) counted as well.
  bool Take(int fd, std::uint64_t n, std::uint64_t held = 0);

  std::uint64_t keep_free() const { return keep_free_; }
  // The free space last read; 0 before the first read.
  std::uint64_t last_free() const { return last_free_; }

 private:
  std::optional<std::uint64_t> Read(int fd);

  std::uint64_t keep_free_;
  FreeSpaceProbe probe_;
  std::uint64_t room_ = 0;  // bytes that may still come before the disk is read again
  std::uint64_t last_free_ = 0;
};

}  // namespace orvek::base
