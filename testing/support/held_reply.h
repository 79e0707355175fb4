// A peer whose reply breaks off: it answers each connection's request with a status line, headers
// that promise a longer body and the first bytes of that body, then sends nothing more and keeps
// the connection open. HeadTaken() says when the client has read all that was sent, so a test can
// end a request in the middle of its body at a point it knows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvek {

class HeldReply {
 public:
  // `status`: the reply's status code; `body_start`: the body bytes that are sent (the headers
  // promise 1 MiB).
  HeldReply(int status, std::string body_start);
  ~HeldReply();
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Waits until a reply was sent and the client has read it from its socket, at most `limit`;
  // false when that did not happen.
  bool HeadTaken(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  const int status_;
  const std::string body_start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool delivered_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace orvek
