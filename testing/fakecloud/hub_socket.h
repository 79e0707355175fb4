// The devices hub's screen WebSocket (/ws) on 127.0.0.1 for tests: it records every connection's
// query and the text frames the client sends, answers {"type":"devices.ping"} with
// {"type":"devices.pong"} (unless told to behave like an older hub that never answers), and lets the
// test push frames and close connections.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::fakecloud {

// One WebSocket connection as the hub saw it.
struct SocketConnection {
  int id = 0;           // 1, 2, ... in the order the handshakes arrived (not reused)
  std::string query;    // the raw query of the handshake, without "?"
  std::string session;  // decoded query values
  std::string role;
  std::string auth_token;
  bool open = false;                  // the handshake succeeded and neither side has closed yet
  std::vector<std::string> received;  // text frames from the client, in order
  int close_code = 0;                 // the close code of whichever side closed first; 0 while open
};

class HubSocket {
 public:
  HubSocket();
  ~HubSocket();
  HubSocket(const HubSocket&) = delete;
  HubSocket& operator=(const HubSocket&) = delete;

  // Listens on 127.0.0.1 (`port`, 0 for a free one) on a thread of its own. With `http_port`, every
  // connection that does not open the WebSocket on /ws is passed on, byte for byte, to that port
  // of 127.0.0.1, so that one address serves the hub's HTTP routes and its socket, as the hub's
  // one host does. False when it can't bind.
  bool Start(int port = 0, int http_port = 0);
  // Stops listening and drops every connection. Called by the destructor.
  void Stop();

  int port() const;
  // ws://127.0.0.1:<port>/ws
  std::string URL() const;

  std::vector<SocketConnection> Connections() const;
  // Waits until `n` connections are on record (handshakes since the last Reset).
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until connection `id` has sent `n` text frames.
  bool WaitForFrames(int id, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends a text frame (any text: JSON or not) to connection `id`, or to every open connection when
  // `id` is 0. The number of connections it went to.
  int Push(std::string text, int id = 0);
  // Closes connection `id` (every open one for 0) with a close code and reason. The number closed.
  int Close(int code, std::string reason, int id = 0);
  // False: pings go unanswered, as with an older hub.
  void SetAnswerPings(bool answer);
  // Forgets closed connections' records and answers pings again.
  void Reset();

  struct Impl;  // the connections' shared state, in hub_socket.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client, for the fake hub's own tests.
class SocketClient {
 public:
  SocketClient();
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Opens ws://127.0.0.1:<port><target>. False when the connection or the handshake fails.
  bool Connect(int port, const std::string& target);
  bool Send(const std::string& text);
  // The next text frame; nothing when the hub closed the connection (see close_code) or nothing
  // came within `limit` (the connection is then dropped).
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  int close_code() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::fakecloud
