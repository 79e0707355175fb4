// A cloud that accepts connections and never answers: a loopback socket that listens and is never
// read, so a client connects, sends its request and waits for a reply that never comes.
#pragma once

#include <string>

namespace orvek {

class BlackHole {
 public:
  // port 0: any free port.
  explicit BlackHole(int port = 0);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvek
