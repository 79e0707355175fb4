// Where the display program finds the local service: a fixed port on the loopback interface. Every
// address of the service the program uses or allows is made here.
#pragma once

#include <string>
#include <string_view>

namespace orvek::display {

inline constexpr int kServicePort = 4700;

// "<scheme>://<host>:<port>" of the service, no trailing slash; by default "http://127.0.0.1:4700".
inline std::string service_origin(std::string_view scheme = "http", std::string_view host = "127.0.0.1") {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(kServicePort);
}

}  // namespace orvek::display
