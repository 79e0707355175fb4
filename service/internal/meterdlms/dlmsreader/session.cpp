#include "meterdlms/dlmsreader/session.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "dlms/xdlms.h"
#include "paths/paths.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono;
using dlms::Bytes;
using dlms::Data;
using dlms::DataType;
using Step = dlms::Client::Step;

constexpr const char* kNoReply = "failed to receive reply from the device in given time";

base::Error UnknownName(std::string_view prefix, std::string_view name) {
  return base::Errorf("{}: unknown enum value: {}", prefix, base::Quote(name));
}

std::optional<TraceLevel> TraceLevelFromName(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "OFF") return TraceLevel::kOff;
  if (upper == "ERROR") return TraceLevel::kError;
  if (upper == "WARNING") return TraceLevel::kWarning;
  if (upper == "INFO") return TraceLevel::kInfo;
  if (upper == "VERBOSE") return TraceLevel::kVerbose;
  return std::nullopt;
}

// How many attributes each interface class has; reads outside 1..n are refused.
int AttributeCount(uint16_t class_id) {
  switch (class_id) {
    case dlms::kClassData:
      return 2;
    case dlms::kClassRegister:
      return 3;
    case dlms::kClassProfileGeneric:
      return 8;
    case dlms::kClassClock:
      return 9;
    case dlms::kClassAssociationLn:
      return 11;
    default:
      return 0;
  }
}

bool IsClockCell(const CosemObject::Capture& c) {
  return c.class_id == dlms::kClassClock && c.attribute == 2;
}

// A twelve-byte octet string where a date-time belongs becomes a date-time.
Data AsDateTime(Data v) {
  if (v.type() == DataType::kOctetString && v.bytes().size() == 12)
    return Data::Temporal(DataType::kDateTime, v.bytes());
  return v;
}

// What a read teaches about the object, and the value as the reader uses it.
Data ApplyToObject(CosemObject& obj, int attribute, Data value) {
  if (obj.class_id == dlms::kClassClock && attribute == 2) return AsDateTime(std::move(value));
  if (obj.class_id == dlms::kClassRegister && attribute == 3) {
    if (value.type() == DataType::kStructure && value.items().size() == 2) {
      const auto scaler = value.items()[0].AsInt64();
      const auto unit = value.items()[1].AsInt64();
      if (scaler && unit && *scaler >= -128 && *scaler <= 127) {
        obj.scaler = static_cast<int>(*scaler);
        obj.unit = static_cast<int>(*unit);
      }
    }
    return value;
  }
  if (obj.class_id == dlms::kClassRegister && attribute == 2) {
    const auto v = value.AsDouble();
    if (!v) return value;
    return Data::Float64(obj.scaler ? ApplyScaler(*v, *obj.scaler) : *v);
  }
  if (obj.class_id == dlms::kClassProfileGeneric && attribute == 3) {
    obj.captures.clear();
    for (const Data& item : value.items()) {
      const auto& f = item.items();
      if (f.size() < 3 || f[1].type() != DataType::kOctetString || f[1].bytes().size() != 6) continue;
      dlms::Obis name;
      std::copy(f[1].bytes().begin(), f[1].bytes().end(), name.bytes.begin());
      obj.captures.push_back({static_cast<uint16_t>(f[0].AsUInt64().value_or(0)), name.ToString(),
                              static_cast<int>(f[2].AsInt64().value_or(0))});
    }
  }
  return value;
}

std::mutex& MeterMutex() {
  static std::mutex mu;
  return mu;
}
std::condition_variable_any& MeterCv() {
  static std::condition_variable_any cv;
  return cv;
}
bool meter_held = false;  // Guarded by MeterMutex().

}  // namespace

DLMSReader::DLMSReader(const base::Context& ctx, const Options& options, dlms::ClientSettings client,
                       std::string host, int port, TraceLevel trace_level, milliseconds wait_time)
    : ctx_(ctx),
      options_(options),
      clock_(options.clock ? *options.clock : base::RealClock()),
      host_(std::move(host)),
      port_(port),
      trace_level_(trace_level),
      trace_(options.trace_dir ? *options.trace_dir : paths::MeterEnergyDir(), options.trace_max_bytes,
             trace_level == TraceLevel::kVerbose),
      wait_time_(wait_time),
      client_(std::move(client)) {
  if (!options_.local_zone) options_.local_zone = ProcessZone();
  if (!options_.dial) options_.dial = DialTcp;
}

DLMSReader::~DLMSReader() { (void)Close(); }

base::Error DLMSReader::ContextError() const {
  if (auto e = ctx_.Err()) return *e;
  return base::CanceledError();
}

std::string DLMSReader::TraceTime() const {
  const Civil c = Time{clock_.Now(), options_.local_zone}.Fields();
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", c.hour, c.minute, c.second, c.millis);
}

void DLMSReader::TraceFrame(const char* direction, dlms::ByteSpan bytes, bool sensitive) {
  if (sensitive) {
    trace_.Line(fmt::format("{}\t{}\t{} bytes", direction, TraceTime(), bytes.size()));
  } else {
    trace_.Line(fmt::format("{}\t{}\t{}", direction, TraceTime(), dlms::Hex(bytes)));
  }
}

base::Status DLMSReader::SendTraced(const Bytes& frame, bool sensitive) {
  TraceFrame("TX:", frame, sensitive);
  return media_->Send(ctx_, frame, wait_time_);
}

base::Result<Step> DLMSReader::ExchangeOnce(const Bytes& request, bool sensitive, bool& rejected) {
  rejected = false;
  if (ctx_.Done()) return std::unexpected(ContextError());
  if (!media_ || !media_->IsOpen() || !client_) return std::unexpected(base::Error("not connected"));
  const auto deadline = clock_.Steady() + options_.exchange_deadline;
  Bytes received;
  bool got_frame = false;
  int silent_waits = 0;      // before any frame of the reply arrived
  int assembling_waits = 0;  // after
  const auto finish = [&](auto result) {
    if (!received.empty()) TraceFrame("RX:", received, sensitive);
    return result;
  };

  // Until a reply (or an error carried by a whole reply) arrives, the link counts as lost.
  link_lost_ = true;
  if (auto st = SendTraced(request, sensitive); !st) {
    media_failed_ = true;
    return std::unexpected(st.error());
  }
  while (true) {
    while (auto frame = scanner_.Next()) {
      got_frame = true;
      const uint8_t received_before = client_->link().recv_seq();
      auto step = client_->Accept(*frame);
      if (!step) {
        rejected = client_->fault() == dlms::LinkFault::kRejected;
        // A whole I-frame moved the receive sequence on and left nothing half assembled: the
        // error is in the reply itself and both sides still agree on the sequence numbers.
        if (frame->type() == dlms::hdlc::FrameType::kI && client_->link().recv_seq() != received_before &&
            !client_->link().assembling())
          link_lost_ = false;
        return finish(base::Result<Step>(std::unexpected(step.error())));
      }
      if (*step != Step::kIgnored) {
        link_lost_ = false;
        return finish(base::Result<Step>(*step));
      }
    }
    const auto now = clock_.Steady();
    auto until = deadline;
    if (auto d = ctx_.Deadline(); d && *d < until) until = *d;
    const auto left = duration_cast<milliseconds>(until - now);
    if (left <= milliseconds(0) || ctx_.Done()) {
      if (ctx_.Done() || (ctx_.Deadline() && *ctx_.Deadline() <= now)) {
        return finish(
            base::Result<Step>(std::unexpected(ctx_.Err() ? *ctx_.Err() : base::DeadlineExceededError())));
      }
      return finish(base::Result<Step>(std::unexpected(base::Errorf(
          "no complete reply from the device within {}", base::FormatDuration(options_.exchange_deadline)))));
    }
    const milliseconds wait = std::min(wait_time_, left);
    auto bytes = media_->Receive(ctx_, wait);
    if (!bytes) {
      media_failed_ = true;
      return finish(base::Result<Step>(std::unexpected(bytes.error())));
    }
    if (bytes->empty()) {
      // A wait cut short by a deadline is judged at the top of the loop.
      if (wait < wait_time_ || ctx_.Done()) continue;
      int& waits = got_frame ? assembling_waits : silent_waits;
      if (++waits >= retry_count_) return finish(base::Result<Step>(std::unexpected(base::Error(kNoReply))));
      base::Logf("Data send failed. Try to resend {}/3", waits);
      if (auto st = SendTraced(request, sensitive); !st) {
        media_failed_ = true;
        return finish(base::Result<Step>(std::unexpected(st.error())));
      }
      continue;
    }
    if (received.size() + bytes->size() > options_.max_exchange_bytes) {
      received.insert(received.end(), bytes->begin(), bytes->end());
      return finish(base::Result<Step>(
          std::unexpected(base::Errorf("reply longer than {} bytes", options_.max_exchange_bytes))));
    }
    received.insert(received.end(), bytes->begin(), bytes->end());
    scanner_.Append(*bytes);
  }
}

base::Result<Step> DLMSReader::ReadDLMSPacket(const Bytes& request, bool sensitive) {
  if (request.empty()) return std::unexpected(base::Error("packet is empty"));
  for (int repeats = 0;; ++repeats) {
    bool rejected = false;
    auto step = ExchangeOnce(request, sensitive, rejected);
    if (step || !rejected || repeats >= options_.max_reject_repeats) return step;
    if (!clock_.SleepFor(ctx_, options_.reject_delay)) return std::unexpected(ContextError());
  }
}

base::Status DLMSReader::ReadDataBlock(const Bytes& request, bool sensitive) {
  auto step = ReadDLMSPacket(request, sensitive);
  while (step && *step == Step::kSend) {
    if (!media_ || !media_->IsOpen()) break;
    step = ReadDLMSPacket(client_->pending_request(), sensitive);
  }
  if (!step) return std::unexpected(step.error());
  return {};
}

base::Status DLMSReader::ReadDataBlocks(const std::vector<Bytes>& frames, bool sensitive) {
  for (const Bytes& frame : frames) {
    if (auto st = ReadDataBlock(frame, sensitive); !st) return st;
  }
  return {};
}

base::Status DLMSReader::InitializeConnection() {
  trace_.Line("Standard: DLMS");
  if (!client_) return std::unexpected(base::Error("not connected"));
  if (!media_ || !media_->IsOpen()) {
    auto media = options_.dial(ctx_, host_, port_, options_.connect_timeout);
    if (!media) return std::unexpected(media.error());
    media_ = std::move(*media);
    scanner_.Clear();
  }
  if (auto st = ReadDataBlock(client_->SnrmRequest()); !st) return st;
  linked_ = true;
  if (trace_level_ == TraceLevel::kVerbose) trace_.Line("Parsing UA reply");

  // The association frames carry the password or the challenges: traced by length only.
  auto aarq = client_->AarqRequest();
  if (!aarq) return std::unexpected(aarq.error());
  if (auto st = ReadDataBlocks(*aarq, true); !st) return st;
  if (auto st = client_->AareResult(); !st) return st;
  if (dlms::IsHighLevel(client_->settings().mechanism)) {
    auto action = client_->HlsActionRequest();
    if (!action) return std::unexpected(action.error());
    if (auto st = ReadDataBlocks(*action, true); !st) return st;
    if (auto st = client_->HlsActionResult(); !st) return st;
  }
  std::string names;
  for (auto name : dlms::ConformanceNames(client_->negotiated_conformance())) {
    if (!names.empty()) names += '|';
    names += name;
  }
  trace_.Line("Conformance: " + names);
  return {};
}

base::Status DLMSReader::Recover() {
  if (!link_lost_) return {};
  if (ctx_.Done()) return std::unexpected(ContextError());
  if (recover_error_) return std::unexpected(*recover_error_);
  // A new SNRM puts both sides' sequence numbers back to zero; the association goes with the old
  // link. A closed connection is dialled again.
  base::Logf("meter: a reply was lost, setting up the link and the association again");
  scanner_.Clear();
  if (media_failed_ && media_) {
    // The gateway hung up (or the connection failed): dial again.
    (void)media_->Close();
    media_.reset();
  }
  media_failed_ = false;
  if (auto st = InitializeConnection(); !st) {
    recover_error_ = base::Wrap("reopening the session", st.error());
    return std::unexpected(*recover_error_);
  }
  link_lost_ = false;
  return {};
}

base::Result<Data> DLMSReader::Read(CosemObject& object, int attribute) {
  try {
    if (attribute < 1 || attribute > AttributeCount(object.class_id)) {
      return std::unexpected(base::Errorf("cannot read {} index {}", object.ToString(), attribute));
    }
    if (!client_) return std::unexpected(base::Error("not connected"));
    if (auto st = Recover(); !st) return std::unexpected(st.error());
    const auto frames = client_->GetRequest({object.class_id, object.obis, static_cast<int8_t>(attribute)});
    if (auto st = ReadDataBlocks(frames); !st) return std::unexpected(st.error());
    auto value = client_->GetResult();
    if (!value) return std::unexpected(value.error());
    return ApplyToObject(object, attribute, std::move(*value));
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("dlms panic: {}", e.what()));
  } catch (...) {
    return std::unexpected(base::Error("dlms panic: unknown failure"));
  }
}

base::Result<std::vector<Data::List>> DLMSReader::ReadRowsByEntry(CosemObject& profile, uint32_t first,
                                                                  uint32_t count) {
  try {
    if (!client_) return std::unexpected(base::Error("not connected"));
    if (auto st = Recover(); !st) return std::unexpected(st.error());
    const auto frames = client_->ReadRowsByEntryRequest(profile.obis, first, count);
    if (auto st = ReadDataBlocks(frames); !st) return std::unexpected(st.error());
    auto value = client_->GetResult();
    if (!value) return std::unexpected(value.error());
    std::vector<Data::List> rows;
    // Null data is a meter's way of saying it holds no entries; any other answer that is no list of
    // rows is a broken one, never an empty table.
    if (value->type() == DataType::kNull) return rows;
    if (value->type() != DataType::kArray) {
      return std::unexpected(base::Errorf("meter answered {} in place of a list of profile rows",
                                          dlms::DataTypeName(value->type())));
    }
    // The range holds `count` entries at most (a count of 0 asks for the first one alone); rows
    // beyond that are no part of the answer, and every later step would pay for them.
    const uint64_t most = count == 0 ? 1 : count;
    if (value->items().size() > most) {
      return std::unexpected(
          base::Errorf("meter answered {} rows to a read of {} entries", value->items().size(), most));
    }
    rows.reserve(value->items().size());
    for (Data& row : value->items()) {
      if (!row.is_list()) {
        return std::unexpected(base::Errorf("meter answered entry {}: {} in place of a row of cells",
                                            uint64_t{first} + rows.size(), dlms::DataTypeName(row.type())));
      }
      Data::List cells = std::move(row.items());
      for (size_t i = 0; i < cells.size() && i < profile.captures.size(); ++i) {
        if (IsClockCell(profile.captures[i])) cells[i] = AsDateTime(std::move(cells[i]));
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("dlms panic: {}", e.what()));
  } catch (...) {
    return std::unexpected(base::Error("dlms panic: unknown failure"));
  }
}

base::Status DLMSReader::Close() {
  if (!media_) return {};
  if (linked_ && client_ && media_->IsOpen()) {
    // Security None: no release request; the association ends with the link.
    const Bytes disc = client_->DisconnectRequest();
    if (ctx_.Done()) {
      // The run is over: tell the meter, but do not wait for its answer.
      TraceFrame("TX:", disc, false);
      (void)media_->Send(base::Context(), disc, milliseconds(100));
    } else {
      (void)ReadDLMSPacket(disc);
    }
  }
  auto st = media_->Close();
  media_.reset();
  client_.reset();
  linked_ = false;
  return st;
}

base::Result<std::unique_ptr<Session>> NewSession(const base::Context& ctx, config::Config cfg,
                                                  const Options& options) {
  const auto mechanism = dlms::MechanismFromName(cfg.meter.authentication);
  if (!mechanism) return std::unexpected(UnknownName("meter.authentication", cfg.meter.authentication));
  const auto security = dlms::SecurityPolicyFromName(cfg.meter.security);
  if (!security) return std::unexpected(UnknownName("meter.security", cfg.meter.security));
  const auto trace_level = TraceLevelFromName(cfg.dlms.trace);
  if (!trace_level) return std::unexpected(UnknownName("dlms.trace", cfg.dlms.trace));
  const auto logical = cfg.meter.logical_address, physical = cfg.meter.physical_address;
  auto server =
      logical < 0 || physical < 0
          ? base::Result<dlms::hdlc::Address>(
                std::unexpected(base::Error("Invalid logical or physical address.")))
          : dlms::hdlc::Address::Server(static_cast<uint32_t>(logical), static_cast<uint32_t>(physical));
  if (!server) return std::unexpected(base::Wrap("server address", server.error()));
  // A one-byte HDLC client address holds 7 bits.
  const int client_address = cfg.client.address == 0 ? 48 : cfg.client.address;
  if (client_address < 1 || client_address > 127) {
    return std::unexpected(base::Errorf("dlms client: invalid client address {}", client_address));
  }
  // Ciphered sessions would need keys and titles that nothing in the settings carries.
  if (*security != dlms::SecurityPolicy::kNone) {
    return std::unexpected(base::Errorf("dlms security: security policy {} is not supported",
                                        dlms::SecurityPolicyName(*security)));
  }
  dlms::ClientSettings client;
  client.client = dlms::hdlc::Address::Client(static_cast<uint8_t>(client_address));
  client.server = *server;
  client.mechanism = *mechanism;
  client.secret.assign(cfg.meter.password.begin(), cfg.meter.password.end());
  client.max_receive_pdu = 0xFFFF;
  // The setting adds to what the reader's own requests use; proposing less would let a meter that
  // holds the association to its conformance refuse the reads, the long answers or the ACTION.
  client.proposed_conformance = dlms::RequiredConformance(*mechanism);
  if (!cfg.meter.proposed_conformance.empty()) {
    const auto conformance = dlms::ConformanceFromName(cfg.meter.proposed_conformance);
    if (!conformance) {
      return std::unexpected(UnknownName("meter.proposed_conformance", cfg.meter.proposed_conformance));
    }
    client.proposed_conformance |= *conformance;
  }
  if (!cfg.meter.manufacturer_id.empty() && cfg.meter.manufacturer_id.size() != 3) {
    return std::unexpected(base::Error("manufacturer id: Manufacturer ID is 3 chars long string"));
  }
  const milliseconds wait(cfg.dlms.wait_time_ms > 0 ? cfg.dlms.wait_time_ms : 5000);
  std::string host = cfg.gateway.host;
  const int port = cfg.gateway.port;
  auto reader = std::make_unique<DLMSReader>(ctx, options, std::move(client), std::move(host), port,
                                             *trace_level, wait);
  return std::make_unique<Session>(std::move(cfg), std::move(reader));
}

bool MeterHasNoSuchAttribute(const base::Error& err) {
  return err.Is(base::ErrorKind::kNotFound) || err.Is(base::ErrorKind::kPermissionDenied);
}

base::Status WithMeterLock(const base::Context& ctx, const std::function<void()>& fn) {
  {
    std::unique_lock lock(MeterMutex());
    if (meter_held) {
      MeterCv().wait(lock, ctx.token(), [] { return !meter_held; });
      if (meter_held) {
        return std::unexpected(base::Wrap("meter lock", ctx.Err() ? *ctx.Err() : base::CanceledError()));
      }
    }
    meter_held = true;
  }
  struct Release {
    ~Release() {
      {
        std::lock_guard lock(MeterMutex());
        meter_held = false;
      }
      MeterCv().notify_all();
    }
  } release;
  fn();
  return {};
}

}  // namespace orvek::meterdlms::dlmsreader
