/*
 * Compares a test's output byte for byte with a stored file, or rewrites that file and its
 * readable copy when the environment asks for it. MatchesGolden strips the escapes once and uses
 * that text to write the copy, to check it and to show the output when no golden file can be read.
 * The exact bytes are compared first, so a stale copy is reported only when they match.
 */
#include "support/golden.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#ifndef MIVO_TESTS_DIR
#error "MIVO_TESTS_DIR must name the tests' source directory"
#endif

namespace mivo::testing {
namespace {

namespace fs = std::filesystem;

// Only the exact value "1" switches to writing; an unset variable or "true" still compares.
bool Updating() {
  const char* v = std::getenv("MIVO_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // The error code is dropped on purpose: without the directory the stream below cannot open, and
  // the return value reports that.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// The views point into the text behind `s`, which must outlive them. A final newline yields one
// more, empty line: "a\n" gives two lines, "a" gives one, so a missing last newline shows up as a
// difference.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = s.find('\n');
    lines.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// A line with escapes and control bytes made visible ("\e[31m").
std::string Visible(std::string_view line) {
  std::string out;
  for (char c : line) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\x1b') {
      out += "\\e";
    } else if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Difference(std::string_view want, std::string_view got) {
  std::vector<std::string_view> w = SplitLines(want), g = SplitLines(got);
  size_t i = 0;
  while (i < w.size() && i < g.size() && w[i] == g[i]) ++i;
  std::ostringstream out;
  out << "first difference at line " << i + 1 << "\n";
  out << "  want: " << (i < w.size() ? Visible(w[i]) : "<no line>") << "\n";
  out << "  got:  " << (i < g.size() ? Visible(g[i]) : "<no line>") << "\n";
  out << "whole output without styles:\n" << StripEscapes(got) << "\n";
  return out.str();
}

}  // namespace

std::string StripEscapes(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      out.push_back(s[i++]);
      continue;
    }
    // A lone ESC as the last byte is dropped.
    if (i + 1 >= s.size()) break;
    char kind = s[i + 1];
    // Just past a two-byte sequence; the branches below move it further for the longer kinds.
    size_t j = i + 2;
    if (kind == '[') {
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      // Steps over the final byte: in "\x1b[31m" j stops at the 'm', index 4, and becomes 5. The
      // bound holds j at the end when the sequence is cut short.
      j = std::min(j + 1, s.size());
    } else if (kind == ']') {
      while (j < s.size() && s[j] != '\a' &&
             !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\'))
        ++j;
      // BEL ends the sequence with one byte, ESC backslash with two; an unterminated one swallows
      // the rest of the text.
      j = std::min(j + (j < s.size() && s[j] == '\a' ? 1 : 2), s.size());
    }
    i = j;
  }
  return out;
}

::testing::AssertionResult MatchesGolden(std::string_view package, std::string_view name,
                                         std::string_view actual) {
  fs::path dir = fs::path(MIVO_TESTS_DIR) / package / "testdata";
  fs::path golden = dir / (std::string(name) + ".golden");
  fs::path review = dir / (std::string(name) + ".golden.txt");
  std::string plain = StripEscapes(actual);
  if (Updating()) {
    if (!WriteFile(golden, actual) || !WriteFile(review, plain))
      return ::testing::AssertionFailure() << "cannot write " << golden;
    return ::testing::AssertionSuccess();
  }
  std::optional<std::string> want = ReadFile(golden);
  if (!want) {
    return ::testing::AssertionFailure()
           << "no golden file " << golden << "; create it with MIVO_UPDATE_GOLDEN=1\n"
           << "output without styles:\n"
           << plain;
  }
  if (*want != actual) {
    return ::testing::AssertionFailure()
           << golden << " differs (MIVO_UPDATE_GOLDEN=1 rewrites it)\n"
           << Difference(*want, actual);
  }
  // A missing copy reads as no value, which is unequal to any text, so it counts as stale too.
  if (ReadFile(review) != plain) {
    return ::testing::AssertionFailure()
           << review << " is stale; regenerate the golden files with MIVO_UPDATE_GOLDEN=1";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mivo::testing
