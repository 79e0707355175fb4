#include "meterdlms/dlmsreader/profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "meterdlms/dlmsreader/timetext.h"
#include "meterdlms/dlmsreader/values.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

constexpr std::string_view kBillingHintTail =
    " В ячейках — накопительные регистры на конец периода; расход = разница с предыдущей записью.";
constexpr std::string_view kLoadHintTail =
    " В ячейках — расход за интервал; накопительный итог — сумма с начала суток.";
constexpr std::string_view kMonthlyObis = "1.0.98.1.0.255";
constexpr std::string_view kHourlyObis = "1.0.99.1.0.255";

constexpr std::array<std::string_view, 7> kBillingColumns = {
    "0.0.1.0.0.255",  "1.0.1.8.0.255",  "1.0.1.8.1.255", "1.0.21.8.0.255",
    "1.0.41.8.0.255", "1.0.61.8.0.255", "1.0.1.6.0.255"};
constexpr std::array<std::string_view, 8> kLoadColumns = {
    "0.0.1.0.0.255",  "1.0.1.29.0.255",  "1.0.2.29.0.255",  "1.0.3.29.0.255",
    "1.0.4.29.0.255", "1.0.32.27.0.255", "1.0.52.27.0.255", "1.0.72.27.0.255"};

std::optional<size_t> PositionOf(const std::vector<std::string>& columns, std::string_view name) {
  const auto it = std::find(columns.begin(), columns.end(), name);
  if (it == columns.end()) return std::nullopt;
  return static_cast<size_t>(it - columns.begin());
}

const std::string* Cell(const ProfileRow& row, std::optional<size_t> pos) {
  if (!pos || *pos >= row.values.size()) return nullptr;
  return &row.values[*pos];
}

template <size_t N>
std::vector<std::string> ShownColumns(const std::vector<std::string>& captures,
                                      const std::array<std::string_view, N>& preferred) {
  std::vector<std::string> shown;
  for (auto name : preferred) {
    if (PositionOf(captures, name)) shown.emplace_back(name);
  }
  if (shown.empty()) {
    for (size_t i = 0; i < captures.size() && i < 8; ++i) shown.push_back(captures[i]);
  }
  return shown;
}

// The part both readers share: kinds, hints, the object, its capture columns and entries in use.
struct TableStart {
  CosemObject object;
  std::vector<std::string> captures;
};

std::optional<TableStart> StartTable(Session& session, ProfileBlock& block) {
  auto obis = dlms::ParseObis(block.obis);
  if (!obis) {
    block.error = obis.error().message();
    return std::nullopt;
  }
  TableStart t{CosemObject{dlms::kClassProfileGeneric, *obis}, {}};
  DLMSReader& reader = session.reader();
  // A table the meter says it keeps no capture objects or count for is read without them; one whose
  // answer was lost is not read at all: which cell is which, and which entries are the newest, would
  // be guesses.
  if (auto captures = reader.Read(t.object, 3)) {
    for (const auto& c : t.object.captures) t.captures.push_back(c.obis);
    block.raw_column_count = static_cast<int>(t.captures.size());
  } else if (!MeterHasNoSuchAttribute(captures.error())) {
    block.error = "capture objects: " + captures.error().message();
    return std::nullopt;
  }
  if (auto in_use = reader.Read(t.object, 7)) {
    if (auto n = in_use->AsUInt64(); n && *n <= UINT32_MAX) block.entries_in_use = static_cast<uint32_t>(*n);
  } else if (!MeterHasNoSuchAttribute(in_use.error())) {
    block.error = "entries in use: " + in_use.error().message();
    return std::nullopt;
  }
  return t;
}

// The rows of a window, every cell as text: `shown` as the table shows it, `read` as the intervals
// read it, where bytes, bits and lists are empty, so that no digits of theirs pass for a number.
struct RowTexts {
  std::vector<ProfileRow> shown;
  std::vector<ProfileRow> read;
};

RowTexts RowsAsText(const std::vector<dlms::Data::List>& rows, uint32_t first, const DateTimeStyle& style) {
  RowTexts out;
  out.shown.reserve(rows.size());
  out.read.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ProfileRow shown{static_cast<int64_t>(first) + static_cast<int64_t>(i), {}};
    ProfileRow read{shown.index, {}};
    for (const auto& cell : rows[i]) {
      shown.values.push_back(BoundedText(cell, style));
      read.values.push_back(IsNumberless(cell) ? std::string() : shown.values.back());
    }
    out.shown.push_back(std::move(shown));
    out.read.push_back(std::move(read));
  }
  return out;
}

std::optional<std::vector<dlms::Data::List>> ReadRows(Session& session, TableStart& t, const EntryWindow& w,
                                                      ProfileBlock& block) {
  auto rows = session.reader().ReadRowsByEntry(t.object, w.first, w.count);
  if (!rows) {
    block.error = rows.error().message();
    return std::nullopt;
  }
  return std::move(*rows);
}

// Every entry of the hourly load profile is a time and an hour's energy: a date-time in the clock
// column and a number of Wh, 0 or more, in the value column. Anything else is a broken answer,
// never an hour of its own nor an hour of nothing. Checked only where the capture objects say
// which cell is which.
std::optional<std::string> CheckLoadRows(const std::vector<dlms::Data::List>& rows, uint32_t first,
                                         const std::vector<std::string>& captures, const ZonePtr& local,
                                         const DateTimeStyle& style) {
  const auto clock = PositionOf(captures, kClockColumn);
  const auto value = PositionOf(captures, kLoadValueColumn);
  if (!clock || !value) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t entry = uint64_t{first} + i;
    const dlms::Data::List& row = rows[i];
    if (std::max(*clock, *value) >= row.size()) {
      return fmt::format("entry {}: a row of {} cells, without its {}", entry, row.size(),
                         *clock >= row.size() ? "time" : "energy");
    }
    const dlms::Data& at = row[*clock];
    if (at.type() != dlms::DataType::kDateTime || !ParseProfileTimestamp(BoundedText(at, style), local)) {
      return fmt::format("entry {}: the time is no date-time: {} {}", entry, dlms::DataTypeName(at.type()),
                         BoundedText(at, style));
    }
    const dlms::Data& wh = row[*value];
    const bool number =
        wh.is_integer() || wh.type() == dlms::DataType::kFloat32 || wh.type() == dlms::DataType::kFloat64;
    const std::optional<double> v = number ? wh.AsDouble() : std::nullopt;
    if (!v || !std::isfinite(*v)) {
      return fmt::format("entry {}: the energy is no number: {} {}", entry, dlms::DataTypeName(wh.type()),
                         BoundedText(wh, style));
    }
    if (*v < 0) return fmt::format("entry {}: negative energy {} Wh", entry, BoundedText(wh, style));
    if (*v > kMaxHourWh) {
      return fmt::format("entry {}: {} Wh in one hour is beyond any meter", entry, BoundedText(wh, style));
    }
  }
  return std::nullopt;
}

void ShowRows(ProfileBlock& block, const std::vector<std::string>& captures,
              const std::vector<ProfileRow>& rows, int64_t min_index) {
  std::vector<size_t> positions;
  for (const auto& c : block.columns) positions.push_back(*PositionOf(captures, c));
  for (const auto& row : rows) {
    if (row.index < min_index) continue;
    ProfileRow shown{row.index, {}};
    for (size_t pos : positions) shown.values.push_back(pos < row.values.size() ? row.values[pos] : "");
    block.rows.push_back(std::move(shown));
  }
}

// Entries a load profile writes in an hour: 1 for an hour or longer (or unknown), up to 60.
uint32_t EntriesPerHour(uint32_t capture_period) {
  if (capture_period == 0 || capture_period >= 3600) return 1;
  return std::min<uint32_t>((3600 + capture_period - 1) / capture_period, 60);
}

EntryWindow Window(uint32_t u, uint32_t n) {
  EntryWindow w;
  w.start = u > n ? u - n + 1 : 1;
  w.count = n;
  return w;
}

}  // namespace

ProfileKindInfo ProfileKindOf(std::string_view obis) {
  if (obis == "1.0.98.1.0.255")
    return {"monthly_billing", "Ежемесячные показания на конец расчётного периода."};
  if (obis == "1.0.98.2.0.255") return {"daily_billing", "Ежесуточные показания на конец суток."};
  if (obis == "1.0.99.1.0.255") return {"hourly_load", "Профиль нагрузки с интервалом 1 час."};
  return {"generic", "Буфер профиля счётчика; значения энергии — накопительные на момент записи."};
}

std::string ColumnTitle(std::string_view obis) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"0.0.1.0.0.255", "Время записи"},
      {"1.0.1.8.0.255", "Активная энергия +A (сумма)"},
      {"1.0.1.29.0.255", "Активная энергия +A за интервал"},
      {"1.0.1.8.1.255", "Тариф T1 +A"},
      {"1.0.1.8.2.255", "Тариф T2 +A"},
      {"1.0.1.8.3.255", "Тариф T3 +A"},
      {"1.0.1.8.4.255", "Тариф T4 +A"},
      {"1.0.21.8.0.255", "Энергия +A, фаза L1"},
      {"1.0.41.8.0.255", "Энергия +A, фаза L2"},
      {"1.0.61.8.0.255", "Энергия +A, фаза L3"},
      {"1.0.1.6.0.255", "Макс. мощность +A"},
      {"0.0.96.8.0.255", "Статус"},
  };
  for (const auto& [name, title] : kTitles) {
    if (name == obis) return std::string(title);
  }
  return std::string(obis);
}

EntryWindow BillingEntryWindow(uint32_t entries_in_use, uint32_t default_count, uint32_t asked_count) {
  const uint32_t n = asked_count != 0 ? asked_count : default_count != 0 ? default_count : 12;
  EntryWindow w = Window(entries_in_use, n);
  if (w.start > 1) {
    w.first = w.start - 1;
    w.count = n + 1;
  }
  return w;
}

EntryWindow LoadEntryWindow(uint32_t entries_in_use, uint32_t default_count, uint32_t asked_count) {
  const uint32_t n = asked_count != 0 ? asked_count : default_count != 0 ? default_count : 28;
  EntryWindow w = Window(entries_in_use, n);
  w.first = w.start;
  return w;
}

ProfileBlock ReadProfile(Session& session, bool enabled, std::string_view obis, std::string_view title,
                         uint32_t default_count, uint32_t asked_count) {
  ProfileBlock block;
  block.obis = obis;
  block.title = title;
  auto info = ProfileKindOf(obis);
  block.profile_kind = info.kind;
  block.period_hint = info.period_hint;
  block.hint = std::string(info.period_hint) + std::string(kBillingHintTail);
  block.energy_obis = "1.0.1.8.0.255";
  if (!enabled) {
    block.hint = "Отключено в config.yaml (profile.enabled).";
    return block;
  }
  if (block.obis.empty()) {
    block.obis = kMonthlyObis;
    info = ProfileKindOf(kMonthlyObis);
    block.profile_kind = info.kind;
    block.period_hint = info.period_hint;
  }
  if (block.title.empty()) block.title = "Профиль нагрузки";

  auto table = StartTable(session, block);
  if (!table) return block;
  const EntryWindow w = BillingEntryWindow(block.entries_in_use, default_count, asked_count);
  auto rows = ReadRows(session, *table, w, block);
  if (!rows) return block;
  const RowTexts texts = RowsAsText(*rows, w.first, session.reader().date_time_style());
  block.columns = ShownColumns(table->captures, kBillingColumns);
  for (const auto& c : block.columns) block.column_titles.push_back(ColumnTitle(c));
  ShowRows(block, table->captures, texts.shown, w.start);
  block.intervals =
      DeriveProfileIntervals(table->captures, texts.read, session.reader().options().local_zone);
  if (!block.intervals.empty() && block.intervals.front().entry_index < static_cast<int64_t>(w.start)) {
    block.intervals.erase(block.intervals.begin());
  }
  return block;
}

ProfileBlock ReadLoadProfile(Session& session, std::string_view obis, std::string_view title,
                             uint32_t default_count, uint32_t asked_count) {
  ProfileBlock block;
  block.obis = obis;
  block.title = title;
  auto info = ProfileKindOf(obis);
  block.profile_kind = info.kind;
  block.period_hint = info.period_hint;
  block.hint = std::string(info.period_hint) + std::string(kLoadHintTail);
  block.energy_obis = kLoadValueColumn;
  if (block.obis.empty()) {
    block.obis = kHourlyObis;
    info = ProfileKindOf(kHourlyObis);
    block.profile_kind = info.kind;
    block.period_hint = info.period_hint;
  }
  if (block.title.empty()) block.title = "Почасовые показания";

  auto table = StartTable(session, block);
  if (!table) return block;
  const DateTimeStyle style = session.reader().date_time_style();
  const ZonePtr& local = session.reader().options().local_zone;
  // Whether an hour's entries are one hour or its parts: without it, the hours would be guesses.
  // Why the meter gave none, when it did not.
  std::string no_period;
  if (auto period = session.reader().Read(table->object, 4)) {
    const auto n = period->AsUInt64();
    if (n && *n > 0 && *n <= UINT32_MAX) {
      block.capture_period = static_cast<uint32_t>(*n);
    } else {
      no_period = "the meter gives " + BoundedText(*period, style);
    }
  } else if (!MeterHasNoSuchAttribute(period.error())) {
    block.error = "capture period: " + period.error().message();
    return block;
  } else {
    no_period = period.error().message();
  }
  const uint32_t hours = asked_count != 0 ? asked_count : default_count != 0 ? default_count : 28;
  EntryWindow w = LoadEntryWindow(block.entries_in_use, 0, hours * EntriesPerHour(block.capture_period));
  auto rows = ReadRows(session, *table, w, block);
  if (!rows) return block;
  if (auto broken = CheckLoadRows(*rows, w.first, table->captures, local, style)) {
    block.error = std::move(*broken);
    return block;
  }
  RowTexts texts = RowsAsText(*rows, w.first, style);
  std::vector<ProfileInterval> intervals =
      DeriveLoadProfileIntervals(table->captures, texts.read, kLoadValueColumn, local);
  const auto stamped = [&] {
    return std::any_of(intervals.begin(), intervals.end(), [&](const ProfileInterval& iv) {
      return ParseProfileTimestamp(iv.timestamp, local).has_value();
    });
  };
  if (!no_period.empty() && stamped()) {
    // Told by the entries themselves; read as an hour a part would pass for a whole.
    const auto told = CapturePeriodFromStamps(intervals, local);
    if (!told) {
      block.error =
          fmt::format("capture period: {}, and the time stamps of the {} entries read do not tell it",
                      no_period, rows->size());
      return block;
    }
    block.capture_period = *told;
    base::Logf("meter: the load profile {} gives no capture period ({}); its entries are {} s apart",
               block.obis, no_period, *told);
    // The entries read cover fewer hours than asked when they are parts of hours: the earlier ones too.
    const EntryWindow whole = LoadEntryWindow(block.entries_in_use, 0, hours * EntriesPerHour(*told));
    if (whole.first < w.first) {
      auto earlier = session.reader().ReadRowsByEntry(table->object, whole.first, w.first - whole.first);
      if (!earlier) {
        block.error = earlier.error().message();
        return block;
      }
      if (auto broken = CheckLoadRows(*earlier, whole.first, table->captures, local, style)) {
        block.error = std::move(*broken);
        return block;
      }
      rows->insert(rows->begin(), std::make_move_iterator(earlier->begin()),
                   std::make_move_iterator(earlier->end()));
      w = whole;
      texts = RowsAsText(*rows, w.first, style);
      intervals = DeriveLoadProfileIntervals(table->captures, texts.read, kLoadValueColumn, local);
    }
  }
  block.columns = ShownColumns(table->captures, kLoadColumns);
  for (const auto& c : block.columns) block.column_titles.push_back(ColumnTitle(c));
  ShowRows(block, table->captures, texts.shown, 0);
  block.intervals = std::move(intervals);
  const auto step = std::chrono::seconds(block.capture_period > 0 ? block.capture_period : 3600);
  for (const auto& iv : block.intervals) {
    const auto t = ParseProfileTimestamp(iv.timestamp, local);
    if (t && (!block.written_until || *block.written_until < t->instant + step))
      block.written_until = t->instant + step;
  }
  return block;
}

std::optional<uint32_t> CapturePeriodFromStamps(const std::vector<ProfileInterval>& intervals,
                                                const ZonePtr& local) {
  std::map<int64_t, int> spacings;  // seconds apart: how often
  std::optional<SysTime> previous;
  for (const auto& iv : intervals) {
    const auto t = ParseProfileTimestamp(iv.timestamp, local);
    if (!t) continue;
    if (previous && *previous < t->instant)
      ++spacings[std::chrono::duration_cast<std::chrono::seconds>(t->instant - *previous).count()];
    previous = t->instant;
  }
  int64_t best = 0;
  int seen = 0;
  for (const auto& [seconds, count] : spacings) {
    if (count > seen) {
      best = seconds;
      seen = count;
    }
  }
  if (seen < 2 || best > UINT32_MAX) return std::nullopt;
  if (best < 3600 && 3600 % best != 0) return std::nullopt;
  return static_cast<uint32_t>(best);
}

std::vector<ProfileInterval> DeriveProfileIntervals(const std::vector<std::string>& capture_columns,
                                                    const std::vector<ProfileRow>& rows,
                                                    const ZonePtr& local) {
  std::vector<ProfileInterval> out;
  const auto clock = PositionOf(capture_columns, kClockColumn);
  auto energy = PositionOf(capture_columns, "1.0.1.8.0.255");
  if (!energy) energy = PositionOf(capture_columns, "1.0.1.8.1.255");
  if (rows.empty() || !energy) return out;
  std::optional<double> previous;
  for (const auto& row : rows) {
    const std::string* cell = Cell(row, energy);
    if (!cell) continue;
    const auto v = ParseProfileNumber(*cell);
    if (!v) continue;
    ProfileInterval iv;
    iv.entry_index = row.index;
    iv.cumulative_wh = *v;
    if (const std::string* stamp = Cell(row, clock)) {
      iv.timestamp = *stamp;
      iv.timestamp_display = FormatProfilePeriodDate(*stamp, local);
    }
    if (previous && *v - *previous >= 0) iv.consumption_wh = *v - *previous;
    previous = v;
    out.push_back(std::move(iv));
  }
  return out;
}

std::vector<ProfileInterval> DeriveLoadProfileIntervals(const std::vector<std::string>& capture_columns,
                                                        const std::vector<ProfileRow>& rows,
                                                        std::string_view value_column, const ZonePtr& local) {
  std::vector<ProfileInterval> out;
  const auto value = PositionOf(capture_columns, value_column);
  if (rows.empty() || !value) return out;
  const auto clock = PositionOf(capture_columns, kClockColumn);
  std::string day;
  double sum = 0;
  for (const auto& row : rows) {
    const std::string* cell = Cell(row, value);
    if (!cell) continue;
    const auto v = ParseProfileNumber(*cell);
    if (!v) continue;
    ProfileInterval iv;
    iv.entry_index = row.index;
    iv.consumption_wh = *v;
    iv.cumulative_wh = *v;
    if (const std::string* stamp = Cell(row, clock)) {
      iv.timestamp = *stamp;
      iv.timestamp_display = FormatLoadProfileTimestampDisplay(*stamp, local);
      if (auto t = ParseProfileTimestamp(*stamp, local)) {
        const std::string key = IsoDate(*t);
        if (key != day) {
          day = key;
          sum = 0;
        }
        sum += *v;
        iv.cumulative_wh = sum;
      }
    }
    out.push_back(std::move(iv));
  }
  return out;
}

}  // namespace orvek::meterdlms::dlmsreader
