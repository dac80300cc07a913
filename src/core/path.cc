/*
 * Works on paths as plain text and matches shell patterns against them, with no state kept between
 * calls. PathJoin, PathRel and PathDir pass their input or result through PathClean, so its rules
 * decide the form of what they return. PathMatch first parses the pattern into tokens, then runs
 * them over the name, both decoded to code points, so "?" takes a whole character and not a byte.
 * The other functions compare or split bytes, which is enough because "/" never occurs inside a
 * UTF-8 sequence.
 */
#include "core/path.h"

#include <algorithm>
#include <variant>

#include "core/fs.h"
#include "core/utf8.h"

namespace mivo {

namespace {

// Whether PathClean would return the path as it is: no empty, "." or ".." element and no
// trailing "/" but in "/" itself. Most paths a walk builds are, and checking costs less than
// rebuilding.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = path[0] == '/' ? 1 : 0;
  // The last element sets start to size + 1, which ends the loop; a start equal to size would mean
  // a trailing slash, already ruled out above.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string PathClean(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot backtrack
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element written, with its separator: "/a/b" becomes "/a". With nothing left
      // to drop, a rooted path ignores the "..", while a relative one keeps it and raises dotdot
      // past it, so that a later ".." cannot remove it: "a/../../b" empties out, then gives ".."
      // and finally "../b".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // No separator is wanted when out is empty or is just the root's own slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// A later element that starts with "/" does not start the path anew: "a" and "/b" join to "a//b",
// which is cleaned to "a/b".
std::string PathJoin(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return PathClean(joined);
}

bool PathIsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::expected<std::string, Error> PathRel(std::string_view basepath, std::string_view targpath) {
  std::string base = PathClean(basepath);
  std::string targ = PathClean(targpath);
  if (targ == base) return ".";
  // The current directory has no elements to climb out of, so it counts as an empty base.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return std::unexpected(Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                                      std::string(basepath)));
  };
  if (base_slashed != targ_slashed) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Compares element by element; b0 and t0 stop at the first elements that differ. For "/a/b" and
  // "/a/c/d" both stop at 3, leaving "b" and "c/d", which gives "../c/d". The loop ends because
  // equal paths have already returned.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory a leftover ".." came from is not in the text, so there is no way
  // back down into it. Checking the first leftover element is enough: a clean path has its ".."
  // elements only at the front.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  // One ".." for each element left in the base: the first is written outright, the others follow
  // from the separators between them.
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/a" gives "/" and not "."; for "a/b/" the last element is the empty
  // one, and the result is "a/b".
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return PathClean(dir);
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool PathHasMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

namespace {

struct Star {};
struct AnyChar {};
struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};
using Token = std::variant<char32_t, Star, AnyChar, CharClass>;

std::vector<char32_t> DecodeRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8SequenceLength(s.substr(i));
    // A byte that starts no valid sequence becomes one U+FFFD, so the loop always advances; two
    // different invalid bytes therefore match each other.
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(DecodeUtf8(s.substr(i, len)));
      i += len;
    }
  }
  return out;
}

// One possibly escaped character of a class; "-" and "]" must be escaped there.
std::expected<char32_t, Error> ClassChar(const std::vector<char32_t>& p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::unexpected(ErrBadPattern);
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::unexpected(ErrBadPattern);
  }
  return p[i++];
}

std::expected<std::vector<Token>, Error> ParsePattern(std::string_view pattern) {
  std::vector<char32_t> p = DecodeRunes(pattern);
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == '*') {
      ++i;
      // Stars in a row count as one, so "**" does not cross a "/" either.
      if (tokens.empty() || !std::holds_alternative<Star>(tokens.back())) tokens.push_back(Star{});
    } else if (c == '?') {
      ++i;
      tokens.push_back(AnyChar{});
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected(ErrBadPattern);
      tokens.push_back(p[i + 1]);
      i += 2;
    } else if (c == '[') {
      ++i;
      CharClass cls;
      if (i < p.size() && p[i] == '^') {
        cls.negated = true;
        ++i;
      }
      while (true) {
        // A "]" closes the class only after at least one entry; before that ClassChar rejects it,
        // so "[]" and "[^]" are malformed. An unclosed class also ends there, when the pattern
        // runs out.
        if (i < p.size() && p[i] == ']' && !cls.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = ClassChar(p, i);
        if (!lo) return std::unexpected(lo.error());
        // A single character is stored as a range from itself to itself.
        char32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          auto h = ClassChar(p, i);
          if (!h) return std::unexpected(h.error());
          hi = *h;
        }
        cls.ranges.emplace_back(*lo, hi);
      }
      tokens.push_back(std::move(cls));
    } else {
      tokens.push_back(c);
      ++i;
    }
  }
  return tokens;
}

bool MatchOne(const Token& t, char32_t c) {
  if (const auto* lit = std::get_if<char32_t>(&t)) return *lit == c;
  // Only a literal matches "/". This stands before the class test so that a negated class such as
  // "[^a]" does not match it.
  if (c == '/') return false;
  if (std::holds_alternative<AnyChar>(t)) return true;
  const auto& cls = std::get<CharClass>(t);
  bool in = false;
  for (auto [lo, hi] : cls.ranges) {
    if (lo <= c && c <= hi) in = true;
  }
  return in != cls.negated;
}

}  // namespace

std::expected<bool, Error> PathMatch(std::string_view pattern, std::string_view name) {
  auto tokens = ParsePattern(pattern);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<char32_t> s = DecodeRunes(name);
  // reach[j]: the tokens so far can match exactly the first j characters.
  std::vector<char> reach(s.size() + 1, 0), next(s.size() + 1, 0);
  reach[0] = 1;
  // Each token turns reach into the set for one token more, so the work is bounded by tokens times
  // characters, without backtracking. For "a*c" and "abc", reach goes from 1000 to 0100 after "a",
  // 0111 after the star and 0001 after "c": the whole name matches.
  for (const Token& t : *tokens) {
    std::fill(next.begin(), next.end(), 0);
    if (std::holds_alternative<Star>(t)) {
      for (size_t j = 0; j <= s.size(); ++j) {
        // The star takes nothing (reach[j]) or one character more than it already took (next[j -
        // 1]), so going left to right lets it grow to any length up to a "/".
        if (reach[j] || (j > 0 && next[j - 1] && s[j - 1] != '/')) next[j] = 1;
      }
    } else {
      for (size_t j = 0; j < s.size(); ++j) {
        if (reach[j] && MatchOne(t, s[j])) next[j + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[s.size()] != 0;
}

bool PathWalksBefore(std::string_view a, std::string_view b) {
  // A separator ends an element, so it sorts before every byte a name can hold.
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
  }
  // A directory comes before what lies below it. Equal paths give false, as a strict ordering for
  // sorting needs.
  return a.size() < b.size();
}

std::vector<std::string> PathElements(std::string_view path) {
  std::vector<std::string> elems;
  // Running up to and including size() yields the empty element after a trailing "/", and one
  // empty element for "", so the result is never empty; JudgeWrite relies on that when it calls
  // back().
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    elems.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return elems;
}

}  // namespace mivo
