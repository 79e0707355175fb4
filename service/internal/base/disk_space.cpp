#include "base/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace orvek::base {
namespace {

// The most bytes taken between two reads of the free space.
constexpr std::uint64_t kCheckStep = 4ull << 20;

}  // namespace

std::optional<std::uint64_t> FreeBytes(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Error NotEnoughSpace(std::string detail) {
  return Error("not enough disk space: " + detail).WithKind(ErrorKind::kNoSpace);
}

SpaceFloor::SpaceFloor(std::uint64_t keep_free, FreeSpaceProbe probe)
    : keep_free_(keep_free), probe_(std::move(probe)) {}

std::optional<std::uint64_t> SpaceFloor::Read(int fd) {
  auto free = probe_ ? probe_(fd) : FreeBytes(fd);
  if (free) last_free_ = *free;
  return free;
}

bool SpaceFloor::Fits(int fd, std::uint64_t need) {
  auto free = Read(fd);
  return !free || *free >= need + keep_free_;
}

bool SpaceFloor::Take(int fd, std::uint64_t n, std::uint64_t held) {
  if (n <= room_) {
    room_ -= n;
    return true;
  }
  auto free = Read(fd);
  if (!free) {
    room_ = kCheckStep;
    return true;
  }
  const std::uint64_t unwritten = held + n;
  if (*free < unwritten + keep_free_) {
    room_ = 0;
    return false;
  }
  room_ = std::min(*free - unwritten - keep_free_, kCheckStep);
  return true;
}

}  // namespace orvek::base
