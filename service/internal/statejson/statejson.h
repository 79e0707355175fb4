// Protection of the state files the service can rebuild by itself (the playback plan and the
// desired-content list): a damaged file is moved aside under "<name>.corrupt-YYYYMMDD-HHMMSS" and
// read as empty, the event goes once to the cloud event log, and a heal notice is kept for the
// local API's state route. The player configuration is not protected this way.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace orvek::statejson {

// Why `data` counts as damaged, or "" for a healthy file, first match wins: "empty",
// "whitespace-only", "all-zero", "mostly-zero (<NUL count>/<length>)", "nul-bytes",
// "bad-prefix <first 8 bytes of the trimmed data, quoted>" when the first character after blanks is
// neither "{" nor "[" (a byte-order mark counts as such a character).
std::string CorruptReason(std::string_view data);

struct Loaded {
  std::optional<std::string> data;  // the file's bytes; empty when missing or quarantined
  bool quarantined = false;
};

// Reads a protected file. Missing: no data. Damaged: quarantined, no data, quarantined = true.
// Errors: a read error as it is; a failed quarantine as
// "corrupt <label> (<reason>): quarantine: <rename error>".
base::Result<Loaded> LoadOrQuarantine(const std::filesystem::path& path, std::string_view label,
                                      base::Clock& clock = base::RealClock());

// For a file that passed CorruptReason but did not decode: quarantines it with the reason
// "json-unmarshal: <decode error>". When that fails: "<decode error> (quarantine: <rename error>)",
// keeping the decode error as the cause.
base::Status QuarantineUnmarshalError(const std::filesystem::path& path, std::string_view label,
                                      const base::Error& decode_error,
                                      base::Clock& clock = base::RealClock());

// "<path>.corrupt-YYYYMMDD-HHMMSS" with the current UTC time: where a damaged file is set aside.
std::string CorruptName(const std::filesystem::path& path, base::Clock& clock = base::RealClock());

// Renames `path` to its CorruptName (replacing a file of that name), sets the heal notice
// "corrupt <label>, rebuilding" and emits one ERROR event
// "[<tag>] corrupt state file quarantined path=<path> reason=<reason> size=<bytes> → <new name>",
// tag "desired", "plan" or "state" from the label. A failed rename is returned and nothing else
// happens.
base::Status Quarantine(const std::filesystem::path& path, std::string_view label, std::string_view reason,
                        base::Clock& clock = base::RealClock());

// The whole loader of a protected record: LoadOrQuarantine, then `decode`; a decode error
// quarantines the file (QuarantineUnmarshalError). A missing or set-aside file gives T{}.
template <class T>
base::Result<T> LoadRecord(const std::filesystem::path& path, std::string_view label,
                           const std::function<base::Result<T>(std::string_view)>& decode,
                           base::Clock& clock = base::RealClock()) {
  auto loaded = LoadOrQuarantine(path, label, clock);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->data) return T{};
  auto record = decode(*loaded->data);
  if (record) return record;
  if (auto st = QuarantineUnmarshalError(path, label, record.error(), clock); !st) {
    return std::unexpected(st.error());
  }
  return T{};
}

// A JSON parse error's text without the piece of input the parser stopped at ("; last read: ..."),
// for errors of files whose content must not reach a log or an answer (a token, a password).
std::string WithoutReadInput(std::string_view parse_error);

// The heal notice: empty, or "corrupt <label>, rebuilding" for the last quarantined file.
std::string PeekHealNotice();
void ClearHealNotice();

// Where quarantine events go: the cloud event log's EmitLog(level, message). Until it is set, the
// events are dropped (the heal notice and the renamed file still tell the story).
using EventEmitter = std::function<void(std::string_view level, std::string_view message)>;
void SetEventEmitter(EventEmitter emit);

}  // namespace orvek::statejson
