#include "metersim/metersim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <ranges>

#include "dlms/auth.h"
#include "dlms/xdlms.h"

namespace orvek::metersim {
namespace {

using dlms::Bytes;
using dlms::Data;
using dlms::DataType;
namespace hdlc = dlms::hdlc;

constexpr dlms::Obis kAssociationLn = {{0, 0, 40, 0, 0, 255}};

Bytes Exception(uint8_t state, uint8_t service) { return dlms::EncodeExceptionResponse({state, service}); }

Bytes Denied(uint8_t invoke_id, uint8_t dar) {
  dlms::GetResponse r;
  r.invoke_id = invoke_id;
  r.access_result = dar;
  return dlms::EncodeGetResponse(r);
}

// Decrements a fault counter that is in use; -1 means "always".
bool Take(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) --counter;
  return true;
}

Data LogicalName(const dlms::Obis& obis) {
  return Data::OctetString(Bytes(obis.bytes.begin(), obis.bytes.end()));
}

// Access modes of the object list (association LN version 1).
constexpr uint8_t kNoAccess = 0;
constexpr uint8_t kReadOnly = 1;
constexpr uint8_t kMethodAccess = 1;

// One element of the association's object list: which attributes this client may read (a
// profile's buffer with its access selectors, by range and by entry) and which methods it may call.
Data ObjectListEntry(uint16_t class_id, uint8_t version, const dlms::Obis& obis, int attributes,
                     int readable_up_to, int methods, int callable_method = 0) {
  Data::List attribute_access;
  for (int a = 1; a <= attributes; ++a) {
    const bool buffer = class_id == dlms::kClassProfileGeneric && a == 2;
    attribute_access.push_back(Data::Structure({
        Data::Int(DataType::kInteger, a),
        Data::UInt(DataType::kEnum, a <= readable_up_to ? kReadOnly : kNoAccess),
        buffer ? Data::Array({Data::Int(DataType::kInteger, 1), Data::Int(DataType::kInteger, 2)}) : Data(),
    }));
  }
  Data::List method_access;
  for (int m = 1; m <= methods; ++m) {
    method_access.push_back(
        Data::Structure({Data::Int(DataType::kInteger, m),
                         Data::UInt(DataType::kEnum, m == callable_method ? kMethodAccess : kNoAccess)}));
  }
  return Data::Structure({
      Data::UInt(DataType::kLongUnsigned, class_id),
      Data::UInt(DataType::kUnsigned, version),
      LogicalName(obis),
      Data::Structure({Data::Array(std::move(attribute_access)), Data::Array(std::move(method_access))}),
  });
}

bool Matches(const CaptureColumn& c, const dlms::CaptureObjectDefinition& d) {
  return c.class_id == d.class_id && c.obis == d.logical_name && c.attribute == d.attribute_index;
}

// The value by which a range compares a cell: a time's instant (in milliseconds) in a clock
// column, a number in any other.
std::optional<double> RangeKey(const Data& v, bool time, const TimeStyle& style) {
  if (!time) return v.AsDouble();
  if (v.type() != DataType::kOctetString && v.type() != DataType::kDateTime) return std::nullopt;
  auto t = style.Instant(v.bytes());
  if (!t) return std::nullopt;
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

// The buffer of `p` as an access selects it among its first `in_use` rows (those written so far):
// every entry without one, a range of entries and columns (selector 2), or the entries whose
// restricting column lies in a range (selector 1). A failure is the data-access-result to answer.
std::optional<uint8_t> SelectBuffer(const ProfileObject& p, uint32_t in_use,
                                    const std::optional<dlms::AccessSelection>& access,
                                    const TimeStyle& style, const Faults& faults, Data& out) {
  const auto written = [&] { return p.rows | std::views::take(in_use); };
  const size_t flood_rows = faults.flood_rows;
  std::vector<size_t> columns;  // positions of the selected columns
  Data::List rows;
  const auto take = [&](const Data::List& row) {
    Data::List cells;
    for (size_t c : columns) {
      if (c < row.size()) cells.push_back(row[c]);
    }
    rows.push_back(Data::Structure(std::move(cells)));
  };
  if (!access) {
    for (size_t c = 0; c < p.columns.size(); ++c) columns.push_back(c);
    for (const auto& row : written()) take(row);
  } else if (auto range = dlms::ParseEntryAccess(*access)) {
    const uint32_t from = std::max<uint32_t>(range->from_entry, 1);
    const uint32_t to = range->to_entry == 0 ? in_use : std::min(range->to_entry, in_use);
    const size_t col_from = std::max<size_t>(range->from_column, 1);
    const size_t col_to =
        range->to_column == 0 ? p.columns.size() : std::min<size_t>(range->to_column, p.columns.size());
    for (size_t c = col_from; c <= col_to; ++c) columns.push_back(c - 1);
    if (flood_rows > 0 && from <= to) {
      const size_t n = to - from + 1;
      for (size_t i = 0; i < flood_rows; ++i) take(p.rows[to - 1 - i % n]);
    } else {
      for (uint32_t e = from; e <= to; ++e) take(p.rows[e - 1]);
    }
  } else if (auto by_value = dlms::ParseRangeAccess(*access)) {
    const auto restricting = std::find_if(p.columns.begin(), p.columns.end(), [&](const CaptureColumn& c) {
      return Matches(c, by_value->restricting);
    });
    if (restricting == p.columns.end()) return dlms::kAccessScopeOfAccessViolated;
    const size_t key_column = static_cast<size_t>(restricting - p.columns.begin());
    const bool time = restricting->class_id == dlms::kClassClock && restricting->attribute == 2;
    const auto from = RangeKey(by_value->from_value, time, style);
    const auto to = RangeKey(by_value->to_value, time, style);
    if (!from || !to) return dlms::kAccessTypeUnmatched;
    for (const auto& wanted : by_value->selected) {
      const auto it = std::find_if(p.columns.begin(), p.columns.end(),
                                   [&](const CaptureColumn& c) { return Matches(c, wanted); });
      if (it == p.columns.end()) return dlms::kAccessScopeOfAccessViolated;
      columns.push_back(static_cast<size_t>(it - p.columns.begin()));
    }
    if (by_value->selected.empty()) {
      for (size_t c = 0; c < p.columns.size(); ++c) columns.push_back(c);
    }
    for (const auto& row : written()) {
      if (key_column >= row.size()) continue;
      const auto key = RangeKey(row[key_column], time, style);
      if (key && *key >= *from && *key <= *to) take(row);
    }
  } else {
    return dlms::kAccessScopeOfAccessViolated;
  }
  if (faults.empty_rows) rows.clear();
  if (faults.bare_last_row && !rows.empty() && !rows.back().items().empty()) {
    Data cell = rows.back().items().front();
    rows.back() = std::move(cell);
  }
  out = Data::Array(std::move(rows));
  return std::nullopt;
}

// Whether `apdu` is a plain GET of the attribute `lost` names.
bool Asks(const Bytes& apdu, const Faults::LostAnswer& lost) {
  if (apdu.empty() || apdu.front() != dlms::kTagGetRequest) return false;
  auto req = dlms::DecodeGetRequest(apdu);
  return req && req->kind == dlms::GetRequest::Kind::kNormal && req->attribute.instance == lost.obis &&
         req->attribute.attribute == lost.attribute;
}

// What a meter answers for the clock's attributes beyond its time.
Data ClockAttribute(const ClockObject& clock, int attribute) {
  switch (attribute) {
    case 3:
      return Data::Int(DataType::kLong, clock.style.deviation);
    case 4:
      return Data::UInt(DataType::kUnsigned, clock.style.status);
    case 5:
    case 6: {
      // Daylight saving begin and end: not used by this meter, every field unspecified.
      const auto b = dlms::DateTime{}.ToBytes();
      return Data::OctetString(Bytes(b.begin(), b.end()));
    }
    case 7:
      return Data::Int(DataType::kInteger, 0);
    case 8:
      return Data::Bool(false);
    default:
      return Data::UInt(DataType::kEnum, 1);  // 9: clock base, an internal crystal
  }
}

}  // namespace

struct MeterSim::Session {
  explicit Session(const hdlc::Address& local) : link(hdlc::Role::kServer, local, hdlc::Address::Client(0)) {}

  enum class Association { kNone, kAwaitingHls, kAssociated };

  hdlc::Link link;
  bool connected = false;
  Association association = Association::kNone;
  uint32_t conformance = 0;
  uint16_t client_max_pdu = 0xFFFF;
  Bytes client_challenge;
  Bytes server_challenge;
  // An answer being sent in data blocks.
  Bytes long_get;
  size_t block_size = 0;
  uint32_t last_block = 0;
  // Segments of an answer that wait for the client's RR.
  std::deque<Bytes> queued;
  // The last request and its answer, sent again when the client repeats the request, unless the
  // answer is lost for good (Faults::lose_answer).
  Bytes last_request;
  std::vector<Bytes> last_reply;
  bool lost = false;
  int frames_answered = 0;
  int replies_sent = 0;
};

MeterSim::MeterSim(Options options, MeterModel model)
    : options_(std::move(options)), model_(std::move(model)) {
  auto address = hdlc::Address::Server(options_.logical_address, options_.physical_address);
  address_ = address ? *address : hdlc::Address{options_.logical_address, options_.physical_address, 4};
}

MeterSim::~MeterSim() { Stop(); }

bool MeterSim::Start() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_fd_ = pipe_fds[0];
  const int wake_write = pipe_fds[1];
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::close(wake_write);
    listen_fd_ = wake_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_write_fd_ = wake_write;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void MeterSim::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    stop_cv_.notify_all();
  }
  const char b = 1;
  (void)!::write(wake_write_fd_, &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(wake_write_fd_);
  listen_fd_ = wake_fd_ = wake_write_fd_ = -1;
}

void MeterSim::SetFaults(const Faults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

Faults MeterSim::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void MeterSim::UpdateModel(const std::function<void(MeterModel&)>& change) {
  std::lock_guard lock(mu_);
  change(model_);
}

std::vector<LogEntry> MeterSim::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Bytes> MeterSim::ReceivedApdus() const {
  std::lock_guard lock(mu_);
  std::vector<Bytes> out;
  for (const auto& e : log_) {
    if (e.from_client && !e.apdu.empty()) out.push_back(e.apdu);
  }
  return out;
}

void MeterSim::Record(LogEntry e) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(e));
}

bool MeterSim::WaitFor(int fd, short events) {
  while (!stop_) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
  return false;
}

bool MeterSim::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

bool MeterSim::PassTime(std::chrono::milliseconds d) {
  if (options_.pass_time) return !stop_ && options_.pass_time(d);
  return SleepFor(d);
}

void MeterSim::Serve() {
  while (WaitFor(listen_fd_, POLLIN)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    ServeConnection(fd);
    ::close(fd);
  }
}

void MeterSim::ServeConnection(int fd) {
  Session s(address_);
  hdlc::FrameScanner scanner;
  uint8_t buf[4096];
  while (WaitFor(fd, POLLIN)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    scanner.Append(dlms::ByteSpan(buf, static_cast<size_t>(n)));
    while (auto frame = scanner.Next()) {
      ++frames_received_;
      auto raw = hdlc::EncodeFrame(*frame);
      if (!HandleFrame(fd, s, *frame, raw ? *raw : Bytes{})) return;
    }
  }
}

bool MeterSim::Send(int fd, Session& s, Bytes frame, bool is_reply) {
  Faults f;
  {
    std::lock_guard lock(mu_);
    if (is_reply && Take(faults_.corrupt_replies)) frame[frame.size() - 2] ^= 0xFF;
    f = faults_;
    if (is_reply && f.close_mid_frame_after >= 0 && s.replies_sent >= f.close_mid_frame_after) {
      faults_.close_mid_frame_after = -1;
      frame.resize(frame.size() / 2);
      f.trickle = std::chrono::milliseconds(0);
      f.garbage_before_reply = 0;
      f.close_mid_frame_after = 0;
    } else {
      f.close_mid_frame_after = -1;
    }
  }
  Bytes out;
  if (is_reply) {
    for (size_t i = 0; i < f.garbage_before_reply; ++i)
      out.push_back(static_cast<uint8_t>(0x21 + (i * 37) % 90));
    ++s.replies_sent;
  }
  dlms::Append(out, frame);
  const auto write_all = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      if (!WaitFor(fd, POLLOUT)) return false;
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  if (f.trickle.count() > 0) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (!write_all(&out[i], 1)) return false;
      if (i + 1 < out.size() && !SleepFor(f.trickle)) return false;
    }
  } else if (!write_all(out.data(), out.size())) {
    return false;
  }
  return f.close_mid_frame_after < 0;
}

bool MeterSim::HandleFrame(int fd, Session& s, const hdlc::Frame& frame, const Bytes& raw) {
  const hdlc::FrameType type = frame.type();
  if (type != hdlc::FrameType::kI) Record({true, type, frame.dest, {}});
  if (!(frame.dest == address_)) return true;
  if (options_.client_address && (frame.src.size != 1 || frame.src.upper != *options_.client_address))
    return true;

  enum class Override { kNone, kDm, kRej, kRnr, kFrmr };
  Override override = Override::kNone;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (faults_.silent) return true;
    if (faults_.silent_after_frames >= 0 && s.frames_answered >= faults_.silent_after_frames) return true;
    if (Take(faults_.drop_frames)) return true;
    notify = faults_.notify_before_reply;
    if (Take(faults_.dm_frames)) {
      override = Override::kDm;
    } else if (type == hdlc::FrameType::kI) {
      if (Take(faults_.reject_frames)) {
        override = Override::kRej;
      } else if (Take(faults_.rnr_frames)) {
        override = Override::kRnr;
      } else if (Take(faults_.frmr_frames)) {
        override = Override::kFrmr;
      }
    }
  }
  ++s.frames_answered;
  // Until a SNRM sets up the link, answers go to whoever asked.
  if (!s.connected) s.link = hdlc::Link(hdlc::Role::kServer, address_, frame.src);
  if (override == Override::kDm) return Send(fd, s, s.link.Dm(), true);

  switch (type) {
    case hdlc::FrameType::kSNRM: {
      auto proposal = hdlc::DecodeLinkParams(frame.info);
      if (!proposal) {
        return Send(
            fd, s, s.link.Frmr(frame.control, hdlc::kFrmrInvalidControl | hdlc::kFrmrInfoNotPermitted), true);
      }
      hdlc::LinkParams mine;
      mine.max_info_tx = std::min(options_.link.max_info_tx, proposal->max_info_rx);
      mine.max_info_rx = std::min(options_.link.max_info_rx, proposal->max_info_tx);
      s.link = hdlc::Link(hdlc::Role::kServer, address_, frame.src);
      s.link.SetParams(mine);
      s.connected = true;
      s.association = Session::Association::kNone;
      s.queued.clear();
      s.long_get.clear();
      s.last_request.clear();
      s.last_reply.clear();
      s.lost = false;
      return Send(fd, s, s.link.Ua(mine), true);
    }
    case hdlc::FrameType::kDISC: {
      const bool was = s.connected;
      s.connected = false;
      s.association = Session::Association::kNone;
      return Send(fd, s, was ? s.link.Ua(std::nullopt) : s.link.Dm(), true);
    }
    case hdlc::FrameType::kRR:
      if (!s.queued.empty()) {
        Bytes next = std::move(s.queued.front());
        s.queued.pop_front();
        if (const auto delay = faults().further_frame_delay; delay.count() > 0 && !PassTime(delay))
          return false;
        return Send(fd, s, std::move(next), true);
      }
      return Send(fd, s, s.link.Supervisory(hdlc::FrameType::kRR), true);
    case hdlc::FrameType::kI:
      break;
    default:
      return true;  // UI and anything unknown: no answer
  }

  if (!s.connected) return Send(fd, s, s.link.Dm(), true);
  if (override == Override::kRej) return Send(fd, s, s.link.Supervisory(hdlc::FrameType::kREJ), true);
  if (override == Override::kRnr) return Send(fd, s, s.link.Supervisory(hdlc::FrameType::kRNR), true);
  if (override == Override::kFrmr)
    return Send(fd, s, s.link.Frmr(frame.control, hdlc::kFrmrInvalidControl), true);

  // The client repeats a request whose answer it did not get: send that answer again, unless that
  // answer is lost on its way for good.
  if (!s.last_reply.empty() && raw == s.last_request && s.lost) {
    Record({true, type, frame.dest, {}});
    return true;
  }
  if (!s.last_reply.empty() && raw == s.last_request) {
    Record({true, type, frame.dest, {}});
    s.queued.assign(s.last_reply.begin() + 1, s.last_reply.end());
    return Send(fd, s, s.last_reply.front(), true);
  }
  // An I-frame out of sequence is discarded, and the RR says which frame the meter expects; a
  // sequence error is no cause for a frame reject.
  if (hdlc::ParseControl(frame.control).ns != s.link.recv_seq()) {
    Record({true, type, frame.dest, {}});
    return Send(fd, s, s.link.Supervisory(hdlc::FrameType::kRR), true);
  }
  if (frame.info.size() > s.link.params().max_info_rx) {
    Record({true, type, frame.dest, {}});
    return Send(fd, s, s.link.Frmr(frame.control, hdlc::kFrmrInfoTooLong), true);
  }
  auto step = s.link.AcceptI(frame);
  if (!step) {
    // Information without the LLC header, or beyond the largest APDU: dropped.
    Record({true, type, frame.dest, {}});
    return true;
  }
  if (*step == hdlc::Link::Assembly::kSegment) {
    Record({true, type, frame.dest, {}});
    return Send(fd, s, s.link.Supervisory(hdlc::FrameType::kRR), true);
  }
  const Bytes apdu = s.link.TakeApdu();
  Record({true, type, frame.dest, apdu});
  std::optional<Faults::LostAnswer> lost;
  {
    std::lock_guard lock(mu_);
    if (faults_.lose_answer && Asks(apdu, *faults_.lose_answer) && Take(faults_.lose_answer->count))
      lost = faults_.lose_answer;
  }
  if (lost && lost->close) return false;
  const Bytes answer = HandleApdu(s, apdu);
  if (notify) {
    const Bytes notification = {
        0xE6, 0xE7, 0x00, dlms::kTagDataNotification, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09, 0x04, 0xCA,
        0xFE, 0xBA, 0xBE};
    if (!Send(fd, s, *s.link.Build(hdlc::kUi, notification), false)) return false;
  }
  std::vector<Bytes> frames = s.link.IFrames(answer);
  s.last_request = raw;
  s.last_reply = frames;
  s.lost = lost.has_value();
  if (s.lost) return true;
  s.queued.assign(frames.begin() + 1, frames.end());
  Record({false, hdlc::FrameType::kI, s.link.remote(), answer});
  return Send(fd, s, std::move(frames.front()), true);
}

Bytes MeterSim::HandleApdu(Session& s, const Bytes& apdu) {
  switch (apdu.front()) {
    case dlms::kTagAarq:
      return HandleAarq(s, apdu);
    case dlms::kTagGetRequest:
      if (s.association != Session::Association::kAssociated) return Exception(1, 1);
      return HandleGet(s, apdu);
    case dlms::kTagActionRequest:
      return HandleAction(s, apdu);
    default:
      return Exception(2, 2);
  }
}

Bytes MeterSim::HandleAarq(Session& s, const Bytes& apdu) {
  s.association = Session::Association::kNone;
  s.long_get.clear();
  dlms::Aare aare;
  const auto refuse = [&](uint8_t diagnostic) {
    aare.result = dlms::AssociationResult::kRejectedPermanent;
    aare.diagnostic = diagnostic;
    return dlms::EncodeAare(aare);
  };
  auto aarq = dlms::DecodeAarq(apdu);
  if (!aarq) return refuse(dlms::kDiagnosticNoReason);
  if (aarq->context != dlms::ApplicationContext::kLogicalName) {
    return refuse(dlms::kDiagnosticContextNotSupported);
  }
  if (aarq->mechanism != options_.mechanism) {
    return refuse(aarq->mechanism == dlms::Mechanism::kNone ? dlms::kDiagnosticMechanismRequired
                                                            : dlms::kDiagnosticMechanismNotRecognised);
  }
  auto init = dlms::DecodeInitiateRequest(aarq->user_information);
  if (!init) return refuse(dlms::kDiagnosticNoReason);
  if (init->dlms_version < 6) {
    aare.user_information = dlms::EncodeConfirmedServiceError({1, 6, 1});
    return refuse(dlms::kDiagnosticNoReason);
  }
  const Bytes secret(options_.password.begin(), options_.password.end());
  if (options_.mechanism == dlms::Mechanism::kLow &&
      !dlms::ConstantTimeEqual(aarq->authentication_value, secret)) {
    return refuse(dlms::kDiagnosticAuthenticationFailure);
  }
  s.conformance = options_.conformance & init->conformance;
  s.client_max_pdu = init->max_receive_pdu;
  aare.user_information =
      dlms::EncodeInitiateResponse({.conformance = s.conformance, .max_receive_pdu = options_.max_pdu});
  if (dlms::IsHighLevel(options_.mechanism)) {
    const size_t n = aarq->authentication_value.size();
    auto challenge = dlms::RandomBytes(16);
    if (n < 8 || n > 64 || !challenge) return refuse(dlms::kDiagnosticAuthenticationFailure);
    s.client_challenge = aarq->authentication_value;
    s.server_challenge = *challenge;
    aare.diagnostic = dlms::kDiagnosticAuthenticationRequired;
    aare.mechanism = options_.mechanism;
    aare.authentication_value = s.server_challenge;
    s.association = Session::Association::kAwaitingHls;
  } else {
    s.association = Session::Association::kAssociated;
  }
  return dlms::EncodeAare(aare);
}

Bytes MeterSim::HandleAction(Session& s, const Bytes& apdu) {
  auto req = dlms::DecodeActionRequest(apdu);
  if (!req) return Exception(1, 3);
  if (options_.strict && !(s.conformance & dlms::kConformanceAction)) return Exception(1, 2);
  dlms::ActionResponse resp;
  resp.invoke_id = req->invoke_id;
  if (req->method.class_id != dlms::kClassAssociationLn || !(req->method.instance == kAssociationLn) ||
      req->method.attribute != 1) {
    resp.result = dlms::kAccessObjectUndefined;
    return dlms::EncodeActionResponse(resp);
  }
  const Bytes secret(options_.password.begin(), options_.password.end());
  auto expected = dlms::HlsResponse(options_.mechanism, secret, s.server_challenge);
  if (s.association != Session::Association::kAwaitingHls || !expected || !req->parameters ||
      req->parameters->type() != DataType::kOctetString ||
      !dlms::ConstantTimeEqual(req->parameters->bytes(), *expected)) {
    s.association = Session::Association::kNone;
    resp.result = dlms::kAccessOtherReason;
    return dlms::EncodeActionResponse(resp);
  }
  auto answer = dlms::HlsResponse(options_.mechanism, secret, s.client_challenge);
  if (!answer) {
    resp.result = dlms::kAccessOtherReason;
    return dlms::EncodeActionResponse(resp);
  }
  if (faults().wrong_hls_answer) (*answer)[0] ^= 0x01;
  s.association = Session::Association::kAssociated;
  resp.return_data = Data::OctetString(std::move(*answer));
  return dlms::EncodeActionResponse(resp);
}

Data MeterSim::ObjectList() const {
  const int hls_method = dlms::IsHighLevel(options_.mechanism) ? 1 : 0;
  Data::List list;
  list.push_back(ObjectListEntry(dlms::kClassAssociationLn, 1, kAssociationLn, 9, 2, 4, hls_method));
  list.push_back(ObjectListEntry(dlms::kClassClock, 0, model_.clock.obis, 9, 9, 6));
  for (const auto& r : model_.registers) {
    const bool reg = r.class_id == dlms::kClassRegister;
    list.push_back(ObjectListEntry(r.class_id, 0, r.obis, reg ? 3 : 2, reg ? 3 : 2, reg ? 1 : 0));
  }
  for (const auto& p : model_.profiles)
    list.push_back(ObjectListEntry(dlms::kClassProfileGeneric, 1, p.obis, 8, 8, 2));
  return Data::Array(std::move(list));
}

Bytes MeterSim::HandleGet(Session& s, const Bytes& apdu) {
  auto req = dlms::DecodeGetRequest(apdu);
  if (!req) return Exception(1, 3);
  if (options_.strict && !(s.conformance & dlms::kConformanceGet)) return Exception(1, 2);
  const uint8_t iid = req->invoke_id;
  const auto next_block = [&]() {
    const size_t off = static_cast<size_t>(s.last_block) * s.block_size;
    const size_t n = std::min(s.block_size, s.long_get.size() - off);
    dlms::GetResponse r;
    r.kind = dlms::GetResponse::Kind::kWithDatablock;
    r.invoke_id = iid;
    r.block_number = ++s.last_block;
    r.last_block = off + n >= s.long_get.size();
    r.raw.assign(s.long_get.begin() + static_cast<std::ptrdiff_t>(off),
                 s.long_get.begin() + static_cast<std::ptrdiff_t>(off + n));
    if (r.last_block) s.long_get.clear();
    return dlms::EncodeGetResponse(r);
  };
  if (req->kind == dlms::GetRequest::Kind::kNext) {
    if (s.long_get.empty()) return Denied(iid, 16);                 // no long get in progress
    if (req->block_number != s.last_block) return Denied(iid, 19);  // data block number invalid
    return next_block();
  }
  if (req->access && options_.strict && !(s.conformance & dlms::kConformanceSelectiveAccess)) {
    return Denied(iid, dlms::kAccessScopeOfAccessViolated);
  }

  Data value;
  {
    std::lock_guard lock(mu_);
    const auto& d = req->attribute;
    const auto read_profile = [&](const ProfileObject& p) -> std::optional<uint8_t> {
      const uint32_t in_use = p.WrittenBy(model_.Now(), model_.clock.style);
      switch (d.attribute) {
        case 1:
          value = LogicalName(p.obis);
          return std::nullopt;
        case 2:
          return SelectBuffer(p, in_use, req->access, model_.clock.style, faults_, value);
        case 3: {
          Data::List cols;
          for (const auto& c : p.columns) {
            cols.push_back(dlms::EncodeCaptureObject({c.class_id, c.obis, c.attribute, c.data_index}));
          }
          value = Data::Array(std::move(cols));
          return std::nullopt;
        }
        case 4:
          if (p.deny_capture_period) return *p.deny_capture_period;
          value = Data::UInt(DataType::kDoubleLongUnsigned, p.capture_period);
          return std::nullopt;
        case 5:
          value = Data::UInt(DataType::kEnum, 1);  // first in, first out
          return std::nullopt;
        case 6:
          value = dlms::EncodeCaptureObject({0, {}, 0, 0});  // no sort object
          return std::nullopt;
        case 7:
          value = Data::UInt(DataType::kDoubleLongUnsigned, in_use);
          return std::nullopt;
        case 8:
          value = Data::UInt(DataType::kDoubleLongUnsigned, p.capacity);
          return std::nullopt;
        default:
          return dlms::kAccessObjectUndefined;
      }
    };
    std::optional<uint8_t> failure;
    if (d.instance == model_.clock.obis) {
      if (d.class_id != dlms::kClassClock) return Denied(iid, dlms::kAccessObjectClassInconsistent);
      if (d.attribute == 1) {
        value = LogicalName(model_.clock.obis);
      } else if (d.attribute == 2 && faults_.clock_answer) {
        value = *faults_.clock_answer;
      } else if (d.attribute == 2 && faults_.clock_text > 0) {
        std::string text(faults_.clock_text, ' ');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + i % 10);
        value = Data::VisibleString(text);
      } else if (d.attribute == 2) {
        value = Data::OctetString(model_.clock.style.Encode(model_.Now()));
      } else if (d.attribute >= 3 && d.attribute <= 9) {
        value = ClockAttribute(model_.clock, d.attribute);
      } else {
        failure = dlms::kAccessObjectUndefined;
      }
    } else if (RegisterObject* r = model_.FindRegister(d.instance)) {
      if (d.class_id != r->class_id) return Denied(iid, dlms::kAccessObjectClassInconsistent);
      if (r->deny) return Denied(iid, *r->deny);
      if (d.attribute == 1) {
        value = LogicalName(r->obis);
      } else if (d.attribute == 2) {
        value = r->value;
      } else if (d.attribute == 3 && r->class_id == dlms::kClassRegister && r->deny_scaler) {
        failure = *r->deny_scaler;
      } else if (d.attribute == 3 && r->class_id == dlms::kClassRegister) {
        value =
            Data::Structure({Data::Int(DataType::kInteger, r->scaler), Data::UInt(DataType::kEnum, r->unit)});
      } else {
        failure = dlms::kAccessObjectUndefined;
      }
    } else if (ProfileObject* p = model_.FindProfile(d.instance)) {
      if (d.class_id != dlms::kClassProfileGeneric) return Denied(iid, dlms::kAccessObjectClassInconsistent);
      failure = read_profile(*p);
    } else if (d.instance == kAssociationLn && d.class_id == dlms::kClassAssociationLn && d.attribute == 1) {
      value = LogicalName(kAssociationLn);
    } else if (d.instance == kAssociationLn && d.class_id == dlms::kClassAssociationLn && d.attribute == 2) {
      value = ObjectList();
    } else {
      failure = dlms::kAccessObjectUndefined;
    }
    if (failure) return Denied(iid, *failure);
  }

  Bytes encoded = dlms::EncodeData(value);
  const size_t limit = std::min<size_t>(s.client_max_pdu, options_.max_pdu);
  if (encoded.size() + 4 <= limit) {
    dlms::GetResponse r;
    r.invoke_id = iid;
    r.data = std::move(value);
    return dlms::EncodeGetResponse(r);
  }
  if (options_.strict && !(s.conformance & dlms::kConformanceBlockTransferWithGet)) {
    return Denied(iid, dlms::kAccessOtherReason);
  }
  s.long_get = std::move(encoded);
  s.block_size = std::max<size_t>(limit, 28) - 12;  // tag, type, invoke id, last, number, choice, length
  s.last_block = 0;
  return next_block();
}

}  // namespace orvek::metersim
