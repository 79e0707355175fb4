// The window routes of the local service over HTTP.
#pragma once

#include <string>

#include "window_position.h"

namespace orvek::display {

// The service's fixed address; tests pass their own base.
inline constexpr const char* kServiceBase = "http://127.0.0.1:4700";

class HttpServiceClient : public ServiceClient {
 public:
  explicit HttpServiceClient(std::string base = kServiceBase) : base_(std::move(base)) {}
  std::optional<WindowLayout> fetch_window_layout() override;
  PostResult post_window_position(Point p) override;
  PostResult post_display_restart() override;

 private:
  std::string base_;
};

}  // namespace orvek::display
