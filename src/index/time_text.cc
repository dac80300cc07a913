/*
 * Converts instants to RFC 3339 text and back. Parsing moves one position through the text: the
 * helpers advance it only on a match, and the first mismatch ends in an error quoting the whole
 * input. The fields then become seconds since 1970 in UTC, whose range is checked before they turn
 * into nanoseconds.
 */
#include "index/time_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "core/text_format.h"

namespace mivo::index {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` decimal digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char a, char b = '\0') {
  if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  // floor rounds towards the past, so the time of day is never negative: 1 ns before 1970 gives
  // 1969-12-31 and 23:59:59.999999999, where truncation would give 1970-01-01.
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<nanoseconds> tod{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (int64_t ns = tod.subseconds().count(); ns != 0) {
    // The padding to nine digits keeps the place value once trailing zeros go: 120000000 ns
    // becomes ".12", and 5 ns becomes ".000000005".
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::expected<Time, Error> ParseTime(std::string_view text) {
  auto bad = [&] { return std::unexpected(Errorf("invalid RFC 3339 time {}", Quote(text))); };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T', 't') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days the month lacks, such as February 30. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) frac_ns = frac_ns * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".12" reads as 12 with two digits, and seven more
    // factors of ten make 120000000.
    for (size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }

  int64_t offset_s = 0;
  if (Expect(text, pos, 'Z', 'z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset_s = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  // Local time is ahead of UTC by the offset, hence the subtraction: 08:00+02:00 is 06:00Z.
  int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * 86400 + hour * 3600 +
                 minute * 60 + second - offset_s;
  // Keep secs * 1e9 + frac inside the 64-bit nanosecond count.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9223372035 seconds, one below the largest whole second that fits, which leaves
  // room for the fraction. Testing seconds first matters because the conversion below multiplies
  // by 1e9 and could overflow.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return std::unexpected(Errorf("time {} is out of range", Quote(text)));
  }
  return Time{seconds{secs} + nanoseconds{frac_ns}};
}

}  // namespace mivo::index
