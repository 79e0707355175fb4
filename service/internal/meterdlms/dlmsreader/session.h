// One meter session: TCP to the serial-to-TCP gateway, HDLC framing, the DLMS/COSEM association
// with the meter, attribute and profile-row reads, and the disconnect, plus the process-wide meter
// lock that lets one session at a time talk to the meter.
//
// Every exchange is bounded: a receive waits WaitTime (resending the request up to three times in
// all), a frame reject is repeated at most three times a second apart, the whole exchange has an
// overall deadline and a byte cap, and every wait ends when the run's context ends. A session that
// is never connected costs nothing to close. An exchange that failed without a whole reply leaves
// the link's sequence numbers in doubt: the next read sets the link up and associates again first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "dlms/acse.h"
#include "dlms/axdr.h"
#include "dlms/client.h"
#include "dlms/datetime.h"
#include "dlms/hdlc.h"
#include "dlms/obis.h"
#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/media.h"
#include "meterdlms/dlmsreader/trace.h"
#include "meterdlms/dlmsreader/values.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

// Timings, limits and seams of a meter session. The defaults are the service's; tests shorten the
// waits, make time virtual, or point the trace at a folder of their own.
struct Options {
  // The real clock when null. A deadline of the run's context is read on this clock.
  base::Clock* clock = nullptr;
  // The service's zone when null: meter times are shown and read in it.
  ZonePtr local_zone;
  // How the meter's deviation field turns its local time into UTC.
  dlms::DeviationSign deviation_sign = dlms::DeviationSign::kUtcIsLocalPlusDeviation;
  std::chrono::milliseconds connect_timeout{10'000};
  // The pause before a rejected frame is sent again, and how often that happens at most.
  std::chrono::milliseconds reject_delay{1'000};
  int max_reject_repeats = 3;
  // One exchange (a request and its complete reply, resends included) ends by then.
  std::chrono::milliseconds exchange_deadline{60'000};
  size_t max_exchange_bytes = size_t{1} << 20;
  // Folder of trace.txt: the energy meter's state folder when unset; an empty path writes no file.
  std::optional<std::filesystem::path> trace_dir;
  uint64_t trace_max_bytes = uint64_t{5} << 20;
  // Opens the connection to the gateway; TCP when empty.
  Dialer dial;
};

// A COSEM object the session reads, and what earlier reads taught about it.
struct CosemObject {
  struct Capture {
    uint16_t class_id = 0;
    std::string obis;
    int attribute = 0;
  };

  uint16_t class_id = dlms::kClassRegister;
  dlms::Obis obis;
  // Register: the scaler and unit code, once attribute 3 was read.
  std::optional<int> scaler;
  int unit = 0;
  // Profile generic: the capture objects, once attribute 3 was read.
  std::vector<Capture> captures;

  std::string ToString() const { return obis.ToString(); }
};

class DLMSReader {
 public:
  DLMSReader(const base::Context& ctx, const Options& options, dlms::ClientSettings client, std::string host,
             int port, TraceLevel trace_level, std::chrono::milliseconds wait_time);
  ~DLMSReader();
  DLMSReader(const DLMSReader&) = delete;
  DLMSReader& operator=(const DLMSReader&) = delete;

  // Connects to the gateway (unless connected), sets up the HDLC link (SNRM/UA), associates
  // (AARQ/AARE) and, under a high authentication level, answers the meter's challenge and checks
  // its answer (ACTION).
  base::Status InitializeConnection();
  // Read and ReadRowsByEntry first set up a link that lost a reply again (SNRM, association), once
  // per loss; when that fails, every later read fails with "reopening the session: <error>".
  //
  // Reads one attribute: a clock's time comes back as a date-time, a register's value scaled by its
  // scaler once attribute 3 was read (as a 64-bit float either way). Errors: "cannot read <object>
  // index <n>", the meter's data-access result ("read-write denied"), any exchange error, and
  // "dlms panic: ..." for an unexpected failure inside the codec.
  base::Result<dlms::Data> Read(CosemObject& object, int attribute);
  // Profile rows by entry range (entries counted from 1), every column; clock columns decoded as
  // date-times once the capture objects were read. Null data gives no rows. A reply that is no list
  // of rows, or holds an entry that is no row of cells, fails ("meter answered <type> in place of a
  // list of profile rows", "meter answered entry <n>: <type> in place of a row of cells"); one with
  // more rows than the range holds fails with "meter answered <n> rows to a read of <count> entries".
  base::Result<std::vector<dlms::Data::List>> ReadRowsByEntry(CosemObject& profile, uint32_t first,
                                                              uint32_t count);

  // One request frame and its reply. `sensitive` traces both directions by length only.
  base::Result<dlms::Client::Step> ReadDLMSPacket(const dlms::Bytes& request, bool sensitive = false);
  // One request frame and every further segment or block of its reply.
  base::Status ReadDataBlock(const dlms::Bytes& request, bool sensitive = false);
  base::Status ReadDataBlocks(const std::vector<dlms::Bytes>& frames, bool sensitive = false);

  // Disconnects (when the link was set up) and closes the connection; a second call does nothing.
  // Only the close error is returned.
  base::Status Close();

  const Options& options() const { return options_; }
  DateTimeStyle date_time_style() const { return {options_.local_zone, options_.deviation_sign}; }
  const base::Context& context() const { return ctx_; }
  std::chrono::milliseconds wait_time() const { return wait_time_; }
  int retry_count() const { return retry_count_; }

 private:
  // After a lost reply: the link and the association set up again, unless that already failed.
  base::Status Recover();
  // The first attempt of one exchange, with resends after silence.
  base::Result<dlms::Client::Step> ExchangeOnce(const dlms::Bytes& request, bool sensitive, bool& rejected);
  base::Status SendTraced(const dlms::Bytes& frame, bool sensitive);
  void TraceFrame(const char* direction, dlms::ByteSpan bytes, bool sensitive);
  std::string TraceTime() const;
  base::Error ContextError() const;

  base::Context ctx_;
  Options options_;
  base::Clock& clock_;
  std::string host_;
  int port_;
  TraceLevel trace_level_;
  Trace trace_;
  std::chrono::milliseconds wait_time_;
  int retry_count_ = 3;
  std::optional<dlms::Client> client_;
  std::unique_ptr<Media> media_;
  dlms::hdlc::FrameScanner scanner_;
  bool linked_ = false;  // a UA answered the SNRM
  // An exchange ended without its whole reply: the meter's and our sequence numbers may differ.
  bool link_lost_ = false;
  bool media_failed_ = false;  // a send or receive failed: the connection is of no more use
  std::optional<base::Error> recover_error_;
};

// A meter session: a copy of the settings after defaults, and its driver.
class Session {
 public:
  Session(config::Config cfg, std::unique_ptr<DLMSReader> reader)
      : cfg_(std::move(cfg)), reader_(std::move(reader)) {}

  const config::Config& cfg() const { return cfg_; }
  DLMSReader& reader() { return *reader_; }
  base::Status Close() { return reader_->Close(); }

 private:
  config::Config cfg_;
  std::unique_ptr<DLMSReader> reader_;
};

// Builds the session without any input or output. Fails, in this order, with
// "meter.authentication: ...", "meter.security: ...", "dlms.trace: ...", "server address: ...",
// "dlms client: ...", "dlms security: ...", "meter.proposed_conformance: ..." and
// "manufacturer id: Manufacturer ID is 3 chars long string"; an unknown name reads
// `unknown enum value: "<name>"` behind its prefix. Only the security policy None is supported.
// The association proposes the services the reader's requests use, plus the one the setting names.
base::Result<std::unique_ptr<Session>> NewSession(const base::Context& ctx, config::Config cfg,
                                                  const Options& options = {});

// Whether a read failed because the meter answered that the attribute is not there for this
// client (denied, undefined, unavailable, another class), rather than for want of an answer.
bool MeterHasNoSuchAttribute(const base::Error& err);

// Runs `fn` holding the process-wide meter lock, so two meter sessions never overlap. Waits for
// the lock until `ctx` ends, then fails with "meter lock: <context error>" without running `fn`.
// The lock is released on every way out of `fn`.
base::Status WithMeterLock(const base::Context& ctx, const std::function<void()>& fn);

}  // namespace orvek::meterdlms::dlmsreader
