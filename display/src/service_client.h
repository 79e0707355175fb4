// The window routes of the local service over HTTP.
#pragma once

#include <string>

#include "service_address.h"
#include "window_position.h"

namespace orvek::display {

class HttpServiceClient : public ServiceClient {
 public:
  // Tests pass the base of their own fake service.
  explicit HttpServiceClient(std::string base = service_origin()) : base_(std::move(base)) {}
  std::optional<WindowLayout> fetch_window_layout() override;
  PostResult post_window_position(Point p) override;
  PostResult post_display_restart() override;

 private:
  std::string base_;
};

}  // namespace orvek::display
