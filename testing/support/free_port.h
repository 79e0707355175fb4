// A loopback TCP port that is free now: bound with port 0, read back, closed again. Nothing
// listens on it, and another program may take it later.
#pragma once

#include <string>

namespace orvek {

int FreeLoopbackPort();

// A loopback address that something listens on while the object lives: an address a program under
// test finds taken.
class TakenLoopbackAddress {
 public:
  TakenLoopbackAddress();
  ~TakenLoopbackAddress();
  TakenLoopbackAddress(const TakenLoopbackAddress&) = delete;
  TakenLoopbackAddress& operator=(const TakenLoopbackAddress&) = delete;

  // "127.0.0.1:<port>".
  const std::string& where() const { return where_; }

 private:
  int sock_;
  std::string where_;
};

}  // namespace orvek
