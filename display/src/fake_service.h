// A scripted stand-in for the local service on loopback, for the shell's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvek::display::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::string query;
  std::string origin;  // Origin header, empty when absent
  std::string content_type;
  std::string body;       // whole body (of a form: the file's content) up to 1 MiB, else empty
  int parts = 0;          // parts of a multipart form
  std::string part_name;  // of the last part
  std::string filename;   // as it stands between the quotes of the part's header
  std::string part_type;
  std::string head;  // first 1 KiB of the body
  std::string tail;  // last 256 bytes of the body
  uint64_t size = 0;
  uint64_t nonzero = 0;  // bytes of the body that are not zero
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HttpFakeService {
 public:
  // port 0: any free port.
  explicit HttpFakeService(int port = 0, std::string host = "127.0.0.1");
  ~HttpFakeService();
  HttpFakeService(const HttpFakeService&) = delete;
  HttpFakeService& operator=(const HttpFakeService&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const;

  // The answer for "METHOD path"; unknown routes answer 404.
  void answer(const std::string& method, const std::string& path, Answer a);
  std::vector<Recorded> requests(const std::string& method = "", const std::string& path = "") const;
  // Waits until `pred` holds for the recorded requests or the time is up.
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                std::chrono::milliseconds limit) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<Recorded> requests_;
};

}  // namespace orvek::display::testing
