// A DLMS/COSEM meter behind a serial-to-TCP gateway, on a loopback TCP port: raw HDLC frames in
// and out, an association with None, Low or High (AES, MD5, SHA-1) authentication, GET with
// selective access by entry or by range and data blocks, the association's object list, the
// high-level authentication ACTION, and knobs for
// the faults a real meter or gateway shows (silence, REJ storms, RNR, a close mid-frame, a trickle
// of single bytes, garbage between frames, ...). It logs every frame and APDU it receives, so a
// test can check what the reader sent. One connection at a time, as a gateway serves one meter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dlms/acse.h"
#include "dlms/hdlc.h"
#include "metersim/model.h"

namespace orvek::metersim {

struct Options {
  int port = 0;  // 0: any free loopback port
  // The server address: two bytes when both are at most 127, else four bytes.
  uint16_t logical_address = 1;
  uint16_t physical_address = 17;
  // Only this client address is served; frames from others are ignored. Empty: any client.
  std::optional<uint8_t> client_address;

  dlms::Mechanism mechanism = dlms::Mechanism::kLow;
  std::string password = "12345678";  // the Low password or the high-level secret

  // What the meter offers in its UA; the client's SNRM may only lower it.
  dlms::hdlc::LinkParams link = {128, 128, 1, 1};
  // The meter's max receive PDU; also the largest APDU it sends before it cuts an answer into data
  // blocks (small values force block transfer).
  uint16_t max_pdu = 1024;
  // Services the meter supports; the negotiated conformance is this and what the client proposes.
  uint32_t conformance = dlms::kConformanceGet | dlms::kConformanceSelectiveAccess |
                         dlms::kConformanceBlockTransferWithGet | dlms::kConformanceAction;
  // A strict meter refuses what the negotiated conformance lacks: GET and the ACTION (exception
  // response), selective access (scope of access violated) and answers longer than one APDU (other
  // reason). A lenient meter (the default) serves them anyway, as many meters do.
  bool strict = false;
  // How the meter lets the delay of a slow link (Faults::further_frame_delay) pass: a real wait
  // when empty; a test in virtual time moves its clock instead. False ends the connection.
  std::function<bool(std::chrono::milliseconds)> pass_time;
};

// Faults, changeable while the meter runs. Counters count down as they are used.
struct Faults {
  bool silent = false;                   // read everything, answer nothing
  int silent_after_frames = -1;          // answer this many frames, then fall silent
  int drop_frames = 0;                   // ignore the next N frames entirely (the client must resend)
  int reject_frames = 0;                 // answer the next N I-frames with REJ; -1: every I-frame
  int rnr_frames = 0;                    // answer the next N I-frames with RNR
  int frmr_frames = 0;                   // answer the next N I-frames with FRMR
  int dm_frames = 0;                     // answer the next N frames of any kind with DM
  int corrupt_replies = 0;               // the next N replies carry a damaged FCS
  int close_mid_frame_after = -1;        // after this many replies, send half of the next one and close
  std::chrono::milliseconds trickle{0};  // send replies one byte at a time, this far apart
  size_t garbage_before_reply = 0;       // noise bytes (never a flag) before every reply
  bool notify_before_reply = false;      // a UI frame with a data-notification before every I-frame
  bool wrong_hls_answer = false;         // the meter's f(client challenge) is wrong
  size_t clock_text = 0;                 // the clock's time answers as a text of this many characters
  // A slow link: each further frame of a reply (a segment the client asks for with RR) leaves this
  // long after it was asked for. With small frames (Options::link) a long reply takes minutes.
  std::chrono::milliseconds further_frame_delay{0};
  // The clock's time answers as this value (an integer, say) instead of a date-time.
  std::optional<dlms::Data> clock_answer;
  // A read by entry answers this many rows whatever it asked for: the entries of the range it asked
  // for, newest first, over and over (so the stamps run backwards, again and again).
  size_t flood_rows = 0;
  // A read of profile rows answers its last row as that row's first cell alone, not as a row.
  bool bare_last_row = false;
  // A read of profile rows answers an empty array, whatever entries the profile says are in use.
  bool empty_rows = false;
  // The answer to a GET of this attribute is lost on its way back, `count` times (-1: always): the
  // meter serves the request but the client never hears from it, the request's resends included,
  // until it sets the link up again; with `close` the gateway hangs up on the request instead.
  struct LostAnswer {
    dlms::Obis obis;
    int8_t attribute = 3;
    bool close = false;
    int count = 1;
  };
  std::optional<LostAnswer> lose_answer;
};

struct LogEntry {
  bool from_client = true;
  dlms::hdlc::FrameType frame = dlms::hdlc::FrameType::kUnknown;
  dlms::hdlc::Address dest;  // as addressed on the wire
  dlms::Bytes apdu;          // a complete APDU carried by I-frames; empty otherwise
};

class MeterSim {
 public:
  MeterSim(Options options, MeterModel model);
  ~MeterSim();
  MeterSim(const MeterSim&) = delete;
  MeterSim& operator=(const MeterSim&) = delete;

  // Listens on 127.0.0.1 and serves until Stop(); false when the port cannot be bound.
  bool Start();
  // Closes the listener and any connection; returns once the serving thread has ended.
  void Stop();
  int port() const { return port_; }

  void SetFaults(const Faults& faults);
  Faults faults() const;
  // Changes the meter's objects under its lock.
  void UpdateModel(const std::function<void(MeterModel&)>& change);

  std::vector<LogEntry> Log() const;
  // The APDUs the client sent, in order.
  std::vector<dlms::Bytes> ReceivedApdus() const;
  // Frames received (whole and valid), and connections accepted.
  int frames_received() const { return frames_received_.load(); }
  int connections() const { return connections_.load(); }
  const dlms::hdlc::Address& address() const { return address_; }

 private:
  struct Session;
  void Serve();
  void ServeConnection(int fd);
  // Answers one received frame; false when the connection must close.
  bool HandleFrame(int fd, Session& s, const dlms::hdlc::Frame& frame, const dlms::Bytes& raw);
  dlms::Bytes HandleApdu(Session& s, const dlms::Bytes& apdu);
  dlms::Bytes HandleAarq(Session& s, const dlms::Bytes& apdu);
  dlms::Bytes HandleGet(Session& s, const dlms::Bytes& apdu);
  dlms::Bytes HandleAction(Session& s, const dlms::Bytes& apdu);
  // The association's object list (class 15, attribute 2). Requires: mu_ held.
  dlms::Data ObjectList() const;
  // Sends with the reply faults applied; false when the connection must close.
  bool Send(int fd, Session& s, dlms::Bytes frame, bool is_reply);
  // Waits for `events` on `fd`; false once the meter stops or the wait fails.
  bool WaitFor(int fd, short events);
  bool SleepFor(std::chrono::milliseconds d);
  // Lets a slow link's delay pass (Options::pass_time).
  bool PassTime(std::chrono::milliseconds d);
  void Record(LogEntry e);

  Options options_;
  dlms::hdlc::Address address_;
  mutable std::mutex mu_;
  MeterModel model_;           // Guarded by mu_.
  Faults faults_;              // Guarded by mu_.
  std::vector<LogEntry> log_;  // Guarded by mu_.
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_received_{0};
  std::atomic<int> connections_{0};
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int wake_write_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvek::metersim
