#include "base/safe_join.h"

#include "base/quote.h"

namespace orvek::base {
namespace {

Error Unsafe(std::string_view name, std::string_view why) {
  return Errorf("unsafe path element {}: {}", Quote(name), why).WithKind(ErrorKind::kInvalidArgument);
}

}  // namespace

Status CheckPathElement(std::string_view name) {
  if (name.empty()) return std::unexpected(Unsafe(name, "empty"));
  if (name == "." || name == "..") return std::unexpected(Unsafe(name, "dot element"));
  if (name.find('\0') != std::string_view::npos) return std::unexpected(Unsafe(name, "NUL byte"));
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(Unsafe(name, "separator inside"));
  }
  return {};
}

Result<std::filesystem::path> SafeJoin(const std::filesystem::path& dir,
                                       std::initializer_list<std::string_view> elements) {
  std::filesystem::path out = dir;
  for (std::string_view element : elements) {
    if (auto st = CheckPathElement(element); !st) return std::unexpected(st.error());
    out /= std::filesystem::path(std::string(element));
  }
  // Belt and braces: the joined path must still start with every element of the folder.
  const auto base = dir.lexically_normal();
  const auto joined = out.lexically_normal();
  auto b = base.begin(), j = joined.begin();
  for (; b != base.end(); ++b, ++j) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of the folder
    if (j == joined.end() || *b != *j) {
      return std::unexpected(Errorf("path {} leaves {}", Quote(out.string()), Quote(dir.string()))
                                 .WithKind(ErrorKind::kInvalidArgument));
    }
  }
  return out;
}

}  // namespace orvek::base
