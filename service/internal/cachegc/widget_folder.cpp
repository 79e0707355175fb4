#include "cachegc/widget_folder.h"

#include "base/safe_join.h"

namespace orvek::cachegc {
namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

}  // namespace

base::Result<std::string> WidgetFolderName(std::string_view widget_id) {
  const char* ws = " \t\n\r\v\f";
  auto b = widget_id.find_first_not_of(ws);
  std::string name;
  if (b != std::string_view::npos) name = widget_id.substr(b, widget_id.find_last_not_of(ws) - b + 1);
  name = ReplaceAll(ReplaceAll(std::move(name), "\\", "_"), "..", "_");
  if (auto st = base::CheckPathElement(name); !st) {
    return std::unexpected(base::Wrap("newspaper widget folder", st.error()));
  }
  return name;
}

}  // namespace orvek::cachegc
