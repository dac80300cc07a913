/*
 * Exercises the glob and grep tools on temporary projects on disk, then the parts beneath them:
 * path matching, line matching and literal search. The tool tests write files, call a tool through
 * the fixture and mostly compare its whole text, so the expected strings also fix the order of
 * results, newest first. Where that order counts, modification times are set after the files are
 * written. The matchers run on random texts against a slow, plain reference, with fixed seeds so
 * that a failure repeats. Refusals usually arrive as text beginning with "error: ", but a missing
 * argument is reported in the result's err.
 */
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/forwarding_fs.h"
#include "core/local_os.h"
#include "core/utf8.h"
#include "tools/call_lines.h"
#include "tools/grep_matcher.h"
#include "tools/line_reader.h"
#include "tools/literal_finder.h"
#include "tools/tool_fixture.h"

namespace mivo::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives the file a modification time `age` seconds in the past, so order tests need no waiting.
void Age(const std::string& path, int age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

TEST(MatchRecursiveTest, Cases) {
  LocalOS os;
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t at = s.find('/', start);
      parts.push_back(s.substr(start, at == std::string::npos ? at : at - start));
      if (at == std::string::npos) return parts;
      start = at + 1;
    }
  };
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"**/*.txt", "a.txt", true},  {"**/*.txt", "a/b/c.txt", true},
      {"**/*.txt", "a/b", false},   {"*.txt", "a/b.txt", false},
      {"a/**/b", "a/b", true},      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false}, {"**", "x/y", true},
      {"a**b/c", "axyb/c", true},   {"a**b/c", "ax/yb/c", false},
      {"[/c", "[/c", false},  // malformed pattern matches nothing
      {"**/**/x", "x", true},       {"?", "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchRecursive(os, split(c.pattern), split(c.path)), c.want)
        << c.pattern << " vs " << c.path;
  }
}

class GlobTest : public ToolTest {
 protected:
  // Insists that err is unset, so callers can compare the text alone. A malformed pattern passes
  // this check too, because its complaint is in the text.
  std::string Glob(const std::string& pattern) {
    ToolResult r = Call(RunGlob, {{"pattern", pattern}});
    EXPECT_FALSE(r.err);
    return r.text;
  }
};

TEST_F(GlobTest, NewestFirstAndDoubleStarMatchesZeroElements) {
  Age(project.Write("a.txt", ""), 100);
  Age(project.Write("b/c.txt", ""), 10);
  EXPECT_EQ(Glob("**/*.txt"), project.Join("b/c.txt") + "\n" + project.Join("a.txt"));
  EXPECT_EQ(Glob("*.txt"), project.Join("a.txt"));
  EXPECT_EQ(Glob("*.md"), "");
  auto events = out.Events(KindToolCall);
  ASSERT_FALSE(events.empty());
  // No path was given, so the line ends in a blank. The first event belongs to the first of the
  // three calls above.
  EXPECT_EQ(events[0].Text, "Glob **/*.txt ");
  EXPECT_EQ(events[0].Name, "Glob");
}

TEST_F(GlobTest, FirstLiteralElementIsTheBaseDirectory) {
  Age(project.Write("src/a.txt", ""), 30);
  Age(project.Write("src/sub/b.txt", ""), 20);
  Age(project.Write("other/c.txt", ""), 10);
  // Creating an entry changes the modification time of its directory, so the directories are aged
  // only after all files exist. Done earlier, the writes would reset these times and upset the
  // order expected below.
  Age(project.Join("src/sub"), 5);
  Age(project.Join("src"), 1);
  EXPECT_EQ(Glob("src/*.txt"), project.Join("src/a.txt"));
  // A trailing "**" reports directories too, and src itself as the case of zero elements. The ages
  // 1, 5, 20 and 30 seconds give the order: src, src/sub, b.txt, a.txt.
  EXPECT_EQ(Glob("src/**"), project.Join("src") + "\n" + project.Join("src/sub") + "\n" +
                                project.Join("src/sub/b.txt") + "\n" + project.Join("src/a.txt"));
  // A base directory that does not exist gives an empty result, not an error.
  EXPECT_EQ(Glob("nope/**"), "");
  EXPECT_EQ(Glob("nope/*.txt"), "");
}

TEST_F(GlobTest, AbsolutePatternsSearchOneLevelPerElement) {
  Age(project.Write("a/x.txt", ""), 20);
  Age(project.Write("a/b/y.txt", ""), 10);
  // In an absolute pattern "**" stands for exactly one element, unlike in a relative one: a/x.txt
  // lies one directory down and is found, a/b/y.txt lies two down and is not.
  EXPECT_EQ(Glob(project.path() + "/**/*.txt"), project.Join("a/x.txt"));
  EXPECT_EQ(Glob(project.path() + "/a/*.txt"), project.Join("a/x.txt"));
}

TEST_F(GlobTest, IgnoredAndOutsideFilesAreNotReported) {
  project.Write("keep.txt", "");
  project.Write("secret.txt", "");
  project.Write("logs/x.txt", "");
  // One rule names a file and the other a directory, so both ways of ignoring are covered for the
  // recursive and the plain pattern.
  project.Write(".cursorignore", "secret.txt\nlogs/\n");
  EXPECT_EQ(Glob("**/*.txt"), project.Join("keep.txt"));
  EXPECT_EQ(Glob("*.txt"), project.Join("keep.txt"));
  mivo::testing::TempDir outside;
  outside.Write("o.txt", "");
  EXPECT_EQ(Glob(outside.path() + "/*.txt"), "");
  // A relative pattern that climbs out of the project finds nothing either, just like the absolute
  // one before it.
  EXPECT_EQ(Glob("../*/o.txt"), "");
}

TEST_F(GlobTest, MalformedPatternAndMissingArgument) {
  // The two failures travel differently: a malformed pattern is told in the text, while an
  // argument of the wrong type, here a number, counts as missing and sets err.
  EXPECT_TRUE(Glob("[*.txt").starts_with("error: ")) << Glob("[*.txt");
  EXPECT_EQ(Call(RunGlob, {{"pattern", 1}}).err.Text(), "glob: missing pattern");
}

// Files the program keeps beside the project's own are no part of it: no tool shows or reads them.
TEST_F(GlobTest, TheProgramsOwnFilesAreHidden) {
  project.Write("a.txt", "needle\n");
  // Only the start directory's are the program's.
  Age(project.Write("sub/mivo.log", "needle\n"), 100);
  // The temporary names are hidden in subdirectories too, as sub/.b.go.mivo-0a1b2c3d shows,
  // whereas mivo.log is hidden only at the top: sub/mivo.log must stay visible.
  const std::string hidden[] = {
      ".a.txt.mivo-Ab12Cd",      "sub/.b.go.mivo-0a1b2c3d",    "mivo.log",
      ".mivo-knowledge.db",      ".mivo-knowledge.db-journal", ".mivo-knowledge.db-wal",
      ".mivo-knowledge.db.lock",
  };
  for (const std::string& name : hidden) project.Write(name, "needle\n");
  // Every hidden name contains "mivo" in its last element, so only the hiding keeps them out of
  // this result.
  EXPECT_EQ(Glob("**/*mivo*"), project.Join("sub/mivo.log"));
  EXPECT_EQ(Call(RunListDir, json::object()).text, "a.txt\nsub/");
  EXPECT_EQ(Call(RunListDir, {{"path", "sub"}}).text, "mivo.log");
  // a.txt was just written and sub/mivo.log is 100 seconds old, hence this order.
  EXPECT_EQ(Call(RunGrep, {{"pattern", "needle"}}).text,
            project.Join("a.txt") + ": 1\n" + project.Join("sub/mivo.log") + ": 1");
  for (const std::string& name : hidden) {
    EXPECT_TRUE(Call(RunReadFile, {{"path", name}}).text.starts_with("error: ")) << name;
  }
}

// Both search tools take a directory of the project to start from; anything else is refused.
TEST_F(GlobTest, SearchesStartInTheGivenDirectoryInsideTheProject) {
  Age(project.Write("src/a.txt", "needle\n"), 30);
  Age(project.Write("src/sub/b.txt", "needle\n"), 20);
  // These two files are left at their fresh time. If a search strayed out of src or ignored the
  // rules, they would head the list and break the comparison.
  project.Write("other/c.txt", "needle\n");
  project.Write("src/secret/d.txt", "needle\n");
  project.Write(".cursorignore", "src/secret/\n");
  mivo::testing::TempDir outside;
  outside.Write("o.txt", "needle\n");
  auto glob = [&](const std::string& pattern, const std::string& path) {
    return Call(RunGlob, {{"pattern", pattern}, {"path", path}}).text;
  };
  auto grep = [&](const std::string& path) {
    return Call(RunGrep, {{"pattern", "needle"}, {"path", path}}).text;
  };
  EXPECT_EQ(glob("**/*.txt", "src"),
            project.Join("src/sub/b.txt") + "\n" + project.Join("src/a.txt"));
  // The directory may be given as an absolute path too, as long as it lies in the project.
  EXPECT_EQ(glob("*.txt", project.Join("src/sub")), project.Join("src/sub/b.txt"));
  EXPECT_EQ(glob("sub/*.txt", "src"), project.Join("src/sub/b.txt"));
  EXPECT_EQ(grep("src"),
            project.Join("src/sub/b.txt") + ": 1\n" + project.Join("src/a.txt") + ": 1");
  EXPECT_EQ(grep("src/sub"), project.Join("src/sub/b.txt") + ": 1");
  // Each refusal names the resolved absolute path, even when the argument was relative: ".." is
  // reported as the project's parent directory. An ignored directory also names the rule that
  // hides it, and a plain file is refused as a starting point.
  struct Refused {
    std::string path;
    std::string text;
  } refused[] = {
      {outside.path(), "error: path '" + outside.path() + "' is protected by jail"},
      {"..", "error: path '" + fs::path(project.path()).parent_path().string() +
                 "' is protected by jail"},
      {"src/secret", "error: path '" + project.Join("src/secret") +
                         "' is protected by .cursorignore:src/secret/"},
      {"src/a.txt", "error: " + project.Join("src/a.txt") + " is not a directory"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(glob("*.txt", r.path), r.text) << r.path;
    EXPECT_EQ(grep(r.path), r.text) << r.path;
  }
  EXPECT_TRUE(grep("missing").starts_with("error: ")) << grep("missing");
}

class GrepTest : public ToolTest {
 protected:
  // Leaves err unchecked, because the tests of bad input look at it. An empty include is left out
  // of the arguments altogether instead of being sent as an empty string.
  ToolResult Grep(const std::string& pattern, const std::string& include = "") {
    json args = {{"pattern", pattern}};
    if (!include.empty()) args["include"] = include;
    return Call(RunGrep, args);
  }
};

TEST_F(GrepTest, ReportsFilesAndLineNumbers) {
  project.Write("web/app.js", "// a\n\n\nvar x;\nfunction  main() {}\n");
  project.Write("web/app.ts", "function main() {}\n");
  project.Write("notes.txt", "function f\n");
  ToolResult r = Grep("function\\s+\\w+", "*.js");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, project.Join("web/app.js") + ": 5");
  auto events = out.Events(KindToolCall);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text, "Grepping for function\\s+\\w+ in *.js");
  EXPECT_EQ(events[0].Name, "Grep");
}

// A search limited to a directory said nothing of it: "Grepping for x in " for a grep of one
// directory of the project.
TEST(SearchCallLinesTest, RegressionASearchedDirectoryWasNotShown) {
  // With neither include nor path, the text after "in " stays empty. A path alone takes that
  // place, and only together with an include does it move behind "under". The glob line has no
  // include and uses "under" for any path.
  struct Case {
    nlohmann::json args;
    std::string grep, glob;
  };
  for (const Case& c : std::vector<Case>{
           {{{"pattern", "p"}}, "Grepping for p in ", "Glob p "},
           {{{"pattern", "p"}, {"include", "*.c"}, {"path", "drivers/scsi"}},
            "Grepping for p in *.c under drivers/scsi",
            "Glob p under drivers/scsi"},
           {{{"pattern", "p"}, {"path", "drivers"}},
            "Grepping for p in drivers",
            "Glob p under drivers"},
       }) {
    EXPECT_EQ(GrepCallLine(c.args).Text, c.grep) << c.args.dump();
    EXPECT_EQ(GlobCallLine(c.args).Text, c.glob) << c.args.dump();
  }
}

TEST_F(GrepTest, NewestFirstWithAscendingLineNumbers) {
  Age(project.Write("old.txt", "x\nhit\nx\nhit hit\n"), 50);
  Age(project.Write("d/new.txt", "hit\r\nx\nhit"), 5);
  // A line with two hits is listed once, and a last line without a line end still counts:
  // "hit\r\nx\nhit" gives 1 and 3.
  EXPECT_EQ(Grep("hit").text,
            project.Join("d/new.txt") + ": 1, 3\n" + project.Join("old.txt") + ": 2, 4");
  EXPECT_EQ(Grep("^hit$").text,
            project.Join("d/new.txt") + ": 1, 3\n" + project.Join("old.txt") + ": 2");
}

TEST_F(GrepTest, SkippedFiles) {
  // 3 << 20 is 3,145,728 bytes, more than the 2 MiB that grep accepts for a file. The next two
  // files are small enough but hold an overlong line, after which or before which the needle
  // stands; either way the whole file is left out.
  project.Write("big.txt", std::string(3 << 20, 'a') + "\nneedle\n");
  project.Write("after-long.txt", std::string(70000, 'x') + "\nneedle\n");
  project.Write("before-long.txt", "needle\n" + std::string(70000, 'x') + "\n");
  project.Write("secret.txt", "needle\n");
  project.Write(".cursorignore", "secret.txt\n");
  // The link leads to an ignored file and has a name that no rule covers, so following it would
  // reveal the ignored content under another name.
  fs::create_symlink(project.Join("secret.txt"), project.Join("link.txt"));
  project.Write("brace.ts", "needle\n");
  EXPECT_EQ(Grep("needle").text, project.Join("brace.ts") + ": 1");
  // Braces are not expanded into alternatives, so this include matches no file here, not even
  // brace.ts.
  EXPECT_EQ(Grep("needle", "*.{ts,tsx}").text, "no matches");
  EXPECT_EQ(Grep("needle", "brace*").text, project.Join("brace.ts") + ": 1");
  EXPECT_EQ(Grep("absent").text, "no matches");
}

TEST_F(GrepTest, BytesThatAreNotUtf8MatchAsReplacementCharacters) {
  // The literal is cut after \xff because a hex escape takes every hex digit that follows, and the
  // "ba" of "bar" would be read as part of it.
  project.Write("a.txt",
                "foo\xff"
                "bar\nfoo\n\xc3\n");
  // The content would match "foo.bar" just as a.txt does. Its absence from the result shows that
  // the rule "*.log" also covers a name that is not valid UTF-8.
  project.Write("hidden\xff.log",
                "foo\xff"
                "bar\n");
  project.Write(".cursorignore", "*.log\n");
  EXPECT_EQ(Grep("foo.bar").text, project.Join("a.txt") + ": 1");
  EXPECT_EQ(Grep("^\\x{FFFD}$").text, project.Join("a.txt") + ": 3");
  EXPECT_EQ(Call(RunGlob, {{"pattern", "*.log"}}).text, "");
}

TEST_F(GrepTest, BadInput) {
  // A regex that does not compile is reported in the text, before the call is announced: no event
  // may have been recorded. An empty pattern is treated like an absent one and sets err.
  ToolResult r = Grep("(");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.text.starts_with("error: invalid regex: missing )")) << r.text;
  EXPECT_TRUE(out.Events().empty());
  EXPECT_EQ(Grep("").err.Text(), "grep: pattern is required");
  EXPECT_EQ(Call(RunGrep, json::object()).err.Text(), "grep: pattern is required");

  // The length is passed explicitly because the data starts with a zero byte, where a constructor
  // from a C string would stop. The 11 bytes are the ten written ones and the literal's
  // terminating zero. Binary content is searched like any other.
  Age(project.Write("bin.dat", std::string("\0\x01needle\xff\xfe", 11)), 20);
  Age(project.Write("latin.txt", "caf\xe9 needle\n"), 10);
  EXPECT_EQ(Grep("needle").text,
            project.Join("latin.txt") + ": 1\n" + project.Join("bin.dat") + ": 1");
}

TEST_F(GrepTest, MissingBaseAndCancellation) {
  project.Write("a.txt", "needle\n");
  // Cancelled before the call, so the search must give up instead of reporting the match that
  // a.txt would provide.
  cancel.Cancel();
  EXPECT_EQ(Grep("needle").text, "cancelled");
  // Needs a context of its own, since the fixture's is cancelled by now. A missing base directory
  // counts as an empty one.
  auto gone = NewContext(CancelCtx(), project.Join("missing"));
  EXPECT_EQ(RunGrep(gone, {{"pattern", "x"}}, out).text, "no matches");
}

// The files a search meets, each searched on the local filesystem's own path (direct reads) and
// through a forwarding filesystem (Lstat and Open), which must agree.
TEST_F(GrepTest, EveryKindOfFileGivesTheSameLinesOnEitherPath) {
  struct Case {
    const char* name;
    std::string content;
    const char* pattern;
    const char* want;  // the line numbers, or "" for no report
  };
  // 32,767 lines of 64 bytes and a last line of 64 bytes without a line end: exactly the limit.
  std::string limit;
  for (int64_t i = 0; i < maxGrepFileSize / 64 - 1; ++i) limit += std::string(63, 'x') + "\n";
  limit += "needle" + std::string(58, 'z');
  // Several rows come in pairs around a limit. One more byte turns the file at the limit into one
  // that is skipped, and a line of kMaxLineBytes drops its file while one byte less does not. In
  // kelvin.txt the first line starts with U+212A, which folds to "k", so both lines match. The
  // length 20 for binary.dat counts its bytes, zeros included.
  const Case cases[] = {
      {"crlf.txt", "a\r\nneedle\r\nb\r\n", "needle$", "2"},
      {"no-last-newline.txt", "a\nb\nneedle", "needle", "3"},
      {"only-cr-at-end.txt", "needle\r", "needle$", "1"},
      {"empty-lines.txt", "\n\n\nneedle\n\n", "^needle", "4"},
      {"binary.dat", std::string("\0\x01\x02needle\0\n\xff\xfe needle", 20), "needle", "1, 2"},
      {"invalid-utf8.txt", "ok\n\xc3(needle\xff\n", "\\(needle.$", "2"},
      {"at-the-limit.txt", limit, "needle", "32768"},
      {"over-the-limit.txt", limit + "\n", "needle", ""},
      {"long-line.txt", "needle\n" + std::string(kMaxLineBytes, 'y') + "\n", "needle", ""},
      {"long-line-no-match.txt", std::string(kMaxLineBytes, 'y') + "\n", "needle", ""},
      {"almost-long.txt", std::string(kMaxLineBytes - 1, 'y') + "\nneedle", "needle", "2"},
      {"case.txt", "NEEDLE\nNeedle\nneedle\n", "(?i)needle", "1, 2, 3"},
      {"kelvin.txt",
       "\xe2\x84\xaa"
       "ey\nkey\n",
       "(?i)key", "1, 2"},
      {"regex.txt", "x := needle(1)\nneedles\nneedle (\n", "needle\\(\\d\\)", "1"},
      {"ignored.log", "needle\n", "needle", ""},
      {"skipped/a.txt", "needle\n", "needle", ""},
  };
  project.Write(".cursorignore", "*.log\nskipped/\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = project.Write(c.name, c.content);
    std::string want = *c.want ? path + ": " + c.want : "no matches";
    EXPECT_EQ(Grep(c.pattern).text, want);
    // Wrapping the local filesystem takes away the direct path, so the same file is now read
    // through the interface. The local one is put back afterwards, because the next case starts
    // with it.
    ctx->SetFS(std::make_shared<ForwardingFS>(NewLocalOS()));
    EXPECT_EQ(Grep(c.pattern).text, want);
    ctx->SetFS(NewLocalOS());
    // Each case must find only its own file, since nearly all of them contain the needle.
    fs::remove(path);
  }
  project.Write("target.txt", "needle\n");
  fs::create_symlink(project.Join("target.txt"), project.Join("link.txt"));
  // Only the target appears: a link is not reported, even when no rule hides the file it leads to.
  EXPECT_EQ(Grep("needle").text, project.Join("target.txt") + ": 1");
}

// The search runs on several threads while the walk goes on; what it reports must not depend on
// which thread searched which file.
TEST_F(GrepTest, FilesOfEqualAgeComeInWalkOrder) {
  // Read once and given to every file, so that the times are truly equal. Age would read the clock
  // on each call and leave tiny differences that decide the order.
  auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> paths;
  for (int d = 0; d < 7; ++d) {
    for (int f = 0; f < 60; ++f) {
      std::string path = project.Write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                                       "x\n" + std::string(f % 3 == 0 ? "" : "needle\n"));
      fs::last_write_time(path, hour_ago);
      // Two files of three hold the needle, 40 in each of the 7 directories, which makes 280
      // expected lines.
      if (f % 3 != 0) paths.push_back(path);
    }
  }
  // Walk order is taken to be the byte order of the full paths, so f10.txt comes right after
  // f1.txt and before f2.txt.
  std::sort(paths.begin(), paths.end());
  std::string want;
  for (const std::string& p : paths) want += (want.empty() ? "" : "\n") + p + ": 2";
  // Threads may finish in another order on each run, so one correct answer proves little; the
  // search is repeated.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(Grep("needle").text, want);
}

// The matcher must find exactly the lines that matching each line on its own finds.
std::optional<std::vector<int64_t>> LineByLine(std::string_view text, const RE2& re) {
  // Serves a text from memory: each read hands over at most n bytes and moves on, and 0 bytes mean
  // the end. The view does not own its text, which must outlive the stream.
  struct MemoryStream : ReadStream {
    std::string_view rest;
    std::expected<size_t, Error> Read(char* buf, size_t n) override {
      n = std::min(n, rest.size());
      std::copy_n(rest.data(), n, buf);
      rest.remove_prefix(n);
      return n;
    }
    Error Close() override { return {}; }
  } stream;
  stream.rest = text;
  LineReader reader(stream);
  std::vector<int64_t> lines;
  for (int64_t n = 1;; ++n) {
    auto line = reader.Next();
    // Two layers are unpacked here. A failed Next gives no result for the whole text, and it
    // cannot stem from MemoryStream, whose Read always succeeds. An empty inner value means the
    // text is finished.
    if (!line) return std::nullopt;
    if (!*line) return lines;
    // Bytes that are not UTF-8 are replaced before matching, which is why patterns with \x{FFFD}
    // can find them.
    if (RE2::PartialMatch(SanitizeUtf8(**line), re)) lines.push_back(n);
  }
}

TEST(LineMatcherTest, AgreesWithMatchingEachLineOnItsOwn) {
  // Many of these would behave differently on the whole text than on single lines: "\\s" and
  // "[^a]" accept a line feed, "a\\nb" needs one, and "\\A" and "\\z" would hold only at the ends
  // of the text. On single lines "a\\nb" never matches and "\\Aa" may match on each.
  const std::vector<std::string> patterns = {
      "a",         "ab",        "^a",
      "a$",        "^$",        "^",
      "$",         "\\bab\\b",  "a\\s*b",
      "\\s",       "(?s)a.b",   "(?-m)^a",
      "(?i-m:b$)", "\\Aa",      "a\\z",
      "[^a]",      "b|^x",      "x\\r",
      "\\r$",      "a\\nb",     "(?m)b$",
      "\\Bb",      "^\\s*$",    "a.*",
      "a.b",       "\\x{FFFD}", "[^\\x{FFFD}]b",
      "\xc3\xa9",  "^.$",
  };
  std::mt19937 rng(7);
  // Bytes that are not UTF-8 on their own: a stray continuation byte, a lead byte, 0xff.
  const std::string alphabet = "abx \n\r\n\xa9\xc3\xff";
  for (const std::string& p : patterns) {
    RE2 re(p);
    ASSERT_TRUE(re.ok()) << p;
    LineMatcher matcher(p, re);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      size_t len = rng() % 40;
      // The line feed occurs twice among the ten bytes, so about one byte in five ends a line.
      // \xc3 followed by \xa9 forms a valid character, which the two-byte pattern can find. A
      // length of 0 is possible too.
      for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
      EXPECT_EQ(matcher.Lines(text), LineByLine(text, re))
          << "pattern " << p << " text " << ::testing::PrintToString(text);
    }
  }
}

// Whole words and other characters that the literal and prefilter paths meet: letters that
// fold to characters beyond ASCII (the Kelvin sign, the long s), line ends, bytes that are not
// UTF-8.
TEST(LineMatcherTest, AgreesWithMatchingEachLineOnItsOwnOnWords) {
  const std::vector<std::string> patterns = {
      "return", "(?i)RETURN", "(?i)kret",    "(?i)sret",     "ret\\w*n", "\\bret",
      "urn$",   "^ret",       "(?i)k[a-z]+", "ret|urn",      "x\\s+ret", "[Rr]eturn",
      "re.urn", "ret\\(",     "n\\.ret",     "(?i)ret.*urn", "^$",       "urn\\r",
  };
  // Built from fragments because single letters would almost never spell a word: with 20 units,
  // "ret" followed by "urn" has a chance of 1 in 400 at each place.
  const std::vector<std::string> units = {
      "ret",  "urn",      "Ret", "RET", "k",    "K",  "\xe2\x84\xaa",
      "s",    "\xc5\xbf", " ",   "\n",  "\r\n", "\r", "\xff",
      "\xc3", "\xc3\xa9", "x",   "(",   ".",    "n",
  };
  std::mt19937 rng(11);
  for (const std::string& p : patterns) {
    RE2 re(p);
    ASSERT_TRUE(re.ok()) << p;
    LineMatcher matcher(p, re);
    for (int round = 0; round < 400; ++round) {
      std::string text;
      size_t len = rng() % 60;
      for (size_t i = 0; i < len; ++i) text += units[rng() % units.size()];
      EXPECT_EQ(matcher.Lines(text), LineByLine(text, re))
          << "pattern " << p << " text " << ::testing::PrintToString(text);
    }
  }
}

TEST(LiteralFinderTest, FindsAsStringSearchDoesAtEveryPlace) {
  std::mt19937 rng(5);
  const std::string alphabet = "abAB_\n";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t len = rng() % 80;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::string literal;
    // The literal has 1 to 4 characters and is never empty, but it may contain a line feed.
    size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) literal += alphabet[rng() % alphabet.size()];
    std::string lower = literal;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string folded = text;
    std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
    LiteralFinder exact(literal, false);
    // The finder that ignores case gets its literal in lower case, while the text stays as it is.
    // Lowering changes no length, so positions in the folded copy are valid for the original.
    LiteralFinder any_case(lower, true);
    // Goes one beyond the end of the text, where string search answers npos and the finder has to
    // agree.
    for (size_t from = 0; from <= text.size() + 1; ++from) {
      EXPECT_EQ(exact.Find(text, from), std::string_view(text).find(literal, from))
          << literal << " in " << ::testing::PrintToString(text) << " from " << from;
      EXPECT_EQ(any_case.Find(text, from), std::string_view(folded).find(lower, from))
          << lower << " in " << ::testing::PrintToString(text) << " from " << from;
    }
  }
}

TEST(LiteralFinderTest, CountsLineFeedsInTextsOfAnyLength) {
  std::mt19937 rng(3);
  // The lengths lie just below, on and above 16 and 4080, which is 255 times 16, so a count taken
  // in blocks of 16 bytes is tried with and without a remainder.
  for (size_t len : {0, 1, 15, 16, 17, 31, 4079, 4080, 4081, 4096, 10000}) {
    for (int share : {0, 3, 100}) {  // per cent of line feeds
      std::string text;
      for (size_t i = 0; i < len; ++i) text += static_cast<int>(rng() % 100) < share ? '\n' : 'a';
      EXPECT_EQ(CountNewlines(text),
                static_cast<size_t>(std::count(text.begin(), text.end(), '\n')))
          << len << " bytes, " << share << "%";
    }
  }
}

TEST(LineMatcherTest, ALongLineAnywhereDropsAFileWithMatches) {
  RE2 re("hit");
  LineMatcher matcher("hit", re);
  std::string long_line(kMaxLineBytes, 'x');
  // Neither file yields the line it matched: nullopt drops the file, whether the long line follows
  // the hit or precedes it. One byte less, as substr(1) gives, and the hit is reported.
  EXPECT_EQ(matcher.Lines("hit\n" + long_line + "\n"), std::nullopt);
  EXPECT_EQ(matcher.Lines(long_line + "\nhit\n"), std::nullopt);
  EXPECT_EQ(matcher.Lines("hit\n" + long_line.substr(1) + "\n"), (std::vector<int64_t>{1}));
  // Without a match the answer is an empty list, not nullopt, even though the line is too long.
  EXPECT_EQ(matcher.Lines(long_line + "\n"), (std::vector<int64_t>{}));
  // Lines of every length around the limit, behind other lines, so that a long one starts
  // anywhere in the text.
  const std::string shorter = std::string(40000, 'x') + "\n";
  EXPECT_EQ(matcher.Lines("hit\n" + shorter + long_line), std::nullopt);
  EXPECT_EQ(matcher.Lines("hit\n" + shorter + shorter + long_line + "\n"), std::nullopt);
  EXPECT_EQ(matcher.Lines("hit\n" + shorter + long_line.substr(1)), (std::vector<int64_t>{1}));
  EXPECT_EQ(matcher.Lines(shorter + shorter + "hit\n" + long_line.substr(1) + "\n" + shorter),
            (std::vector<int64_t>{3}));
}

}  // namespace
}  // namespace mivo::tools
