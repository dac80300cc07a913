/*
 * Turns values into short display text: bracketed containers, JSON, escaped strings and durations.
 * FormatValue calls itself on the elements of arrays and objects, then hands the resulting strings
 * to FormatList or FormatMap, so nested values share one layout. Quote and EscapeControls both
 * walk the text one UTF-8 sequence at a time, but Quote produces a one-line literal while
 * EscapeControls leaves line feeds, tabs, quotes and backslashes alone. FormatDuration picks a
 * unit by size and leaves the fraction to FixedTrimmed, which works on integers only. No state is
 * kept between calls.
 */
#include "core/text_format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "core/utf8.h"

namespace mivo {

std::string FormatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string FormatMap(const std::map<std::string, std::string>& items) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

std::string FormatOptional(const std::optional<std::string>& value) {
  return value ? *value : "<nil>";
}

std::string FormatValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Kept apart from the signed case because a value above INT64_MAX does not fit the int64_t
    // read there.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      // Shortest form; exponent notation only for very large or small magnitudes.
      if (d == static_cast<double>(static_cast<int64_t>(d)) && std::abs(d) < 1e21) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return fmt::format("{}", d);
    }
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& item : value) items.push_back(FormatValue(item));
      return FormatList(items);
    }
    case nlohmann::json::value_t::object: {
      std::map<std::string, std::string> items;
      // Nested values arrive here already formatted: {"a":[1,null]} gives "map[a:[1 <nil>]]".
      for (const auto& [k, v] : value.items()) items[k] = FormatValue(v);
      return FormatMap(items);
    }
    default:
      // Only binary and discarded values are left for this branch.
      return value.dump();
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A length of 0 marks a byte that starts no valid sequence. It is escaped alone and the scan
    // resumes at the very next byte, so valid text after it is still read.
    size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len > 1) {
      char32_t cp = DecodeUtf8(s.substr(i, len));
      if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        out += cp <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<uint32_t>(cp))
                            : fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Control bytes without a short escape above, so ESC becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with the trailing zeros of the fraction removed ("7.25", "1.5", "3").
std::string FixedTrimmed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  // Padding to `prec` digits keeps the zeros right after the point. For v = 1050 and prec = 3 the
  // fraction 50 becomes "050", then "05", giving "1.05"; unpadded it would read "1.5".
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// The marks, embeddings, overrides and isolates that reorder how the text around them shows, so
// that "rm -rf ~ #" can show as something else.
bool IsBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (len > 1) {
      char32_t cp = DecodeUtf8(s.substr(i, len));
      // Every code point caught here is at most U+2069, so four hex digits always suffice.
      if ((cp >= 0x80 && cp < 0xA0) || IsBidiControl(cp)) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
    } else {
      if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
        out += static_cast<char>(c);
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      ++i;
    }
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude has no
  // signed counterpart.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  // The precision is the power of ten between a nanosecond and the unit: 1500 ns is 1500 / 10^3,
  // "1.5µs".
  if (u < 1000000) return sign + FixedTrimmed(u, 3) + "µs";
  if (u < 1000000000) return sign + FixedTrimmed(u, 6) + "ms";
  uint64_t total_seconds = u / 1000000000;
  uint64_t frac_ns = u % 1000000000;
  uint64_t hours = total_seconds / 3600;
  uint64_t minutes = (total_seconds / 60) % 60;
  uint64_t seconds = total_seconds % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so 3600 s reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Whole and fractional seconds are joined into one nanosecond count first: 7 s and 250000000 ns
  // make 7250000000, which prints as "7.25s".
  out += FixedTrimmed(seconds * 1000000000 + frac_ns, 9) + "s";
  return out;
}

// Trailing zeros stay, unlike in FixedTrimmed: 1.5 gives "1.50".
std::string FormatFixed2(double value) { return fmt::format("{:.2f}", value); }

}  // namespace mivo
