// grep and glob on a generated project of 50,000 files (about 500 MB, a few files over 2 MiB, an
// ignore file with a few patterns), beside ripgrep searching the same files in the same run.
//
//   bench_tools_search [--tree=/path/to/tree] [benchmark flags]
//
// The tree is generated once and reused (a marker file records that it is complete). Before
// timing, grep's result is checked against ripgrep's: the same files with the same line numbers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/local_os.h"
#include "silent_output.h"
#include "tools/bodies.h"

namespace {

namespace fs = std::filesystem;
using mivo::tools::RunGlob;
using mivo::tools::RunGrep;

// main may replace this through --tree before any work starts; the generator, the tool context and
// ripgrep's arguments all read it at call time.
std::string g_tree = "/tmp/mivo-bench-tree-v1";

// Matches the ERR_UPSTREAM_TIMEOUT that Line writes when asked for a needle, and no other line it
// can produce.
const char* const kRarePattern = "ERR_[A-Z]+_TIMEOUT";
// Matches case 0 of Line, such as "func Handleuser42(", so about one ordinary line in twelve is a
// hit.
const char* const kCommonPattern = "func\\s+Handle\\w+";
// Each pattern covers files that are generated with needles switched on, so that a search failing
// to ignore them is likely to differ from ripgrep's result.
const char* const kIgnoreFile = "# generated for the benchmark\nvendor/\n*.log\nsecrets.env\n";

using Silent = mivo::bench::SilentOutput;

// Words are lower case, so an identifier cannot complete the rare pattern by chance. The order in
// which the operands draw from rng is left to the compiler, so the same seed may give different
// text under another one.
std::string Identifier(std::mt19937& rng) {
  static const char* const kWords[] = {"user",  "order", "cache", "token", "queue", "index",
                                       "store", "batch", "event", "route", "shard", "frame"};
  return std::string(kWords[rng() % 12]) + std::to_string(rng() % 100);
}

// One line of plausible source text; rarely the rare error name, sometimes a handler.
std::string Line(std::mt19937& rng, bool needle) {
  if (needle) return fmt::format("\tlog.Printf(\"ERR_UPSTREAM_TIMEOUT: %v\", {})", Identifier(rng));
  switch (rng() % 12) {
    case 0:
      return fmt::format("func Handle{}(w http.ResponseWriter, r *http.Request) {{",
                         Identifier(rng));
    case 1:
      return fmt::format("\t{} := {}.Get(ctx, \"{}\")", Identifier(rng), Identifier(rng),
                         Identifier(rng));
    case 2:
      return fmt::format("\tif err != nil {{ return fmt.Errorf(\"{}: %w\", err) }}",
                         Identifier(rng));
    case 3:
      return "}";
    case 4:
      return "";
    case 5:
      return fmt::format("// {} keeps the {} in step with the {}.", Identifier(rng),
                         Identifier(rng), Identifier(rng));
    case 6:
      return fmt::format("\tfor i := 0; i < len({}); i++ {{", Identifier(rng));
    case 7:
      return fmt::format("def {}(self, {}):", Identifier(rng), Identifier(rng));
    case 8:
      return fmt::format("    return self.{}[{}]", Identifier(rng), rng() % 1000);
    case 9:
      return fmt::format("const {} = require('{}');", Identifier(rng), Identifier(rng));
    case 10:
      return fmt::format("\t\t{}.{} = append({}.{}, {})", Identifier(rng), Identifier(rng),
                         Identifier(rng), Identifier(rng), Identifier(rng));
    default:
      return fmt::format("export function {}({}: string): number {{", Identifier(rng),
                         Identifier(rng));
  }
}

// Adds whole lines until the size is reached, so the file has at least `bytes` bytes and exceeds
// that by less than one line. The parent directory must already exist, since ofstream creates
// none.
void WriteFile(const fs::path& path, std::mt19937& rng, size_t bytes, bool needles) {
  std::string text;
  text.reserve(bytes + 128);
  while (text.size() < bytes) {
    // With needles on, about one line in 150 is a needle. With them off, the short circuit makes
    // no draw for the choice.
    text += Line(rng, needles && rng() % 150 == 0);
    text += '\n';
  }
  std::ofstream(path, std::ios::binary) << text;
}

void GenerateTree() {
  // A finished tree is reused as it stands, so a change to the generator or the ignore file shows
  // only after the old tree is removed or another path is given.
  if (fs::exists(fs::path(g_tree) / ".complete")) return;
  std::cerr << "generating " << g_tree << " ...\n";
  // Without the marker, whatever is at this path is deleted, including a tree left half written by
  // an interrupted run.
  fs::remove_all(g_tree);
  std::mt19937 rng(42);
  static const char* const kExt[] = {".go", ".py", ".js", ".ts", ".md"};
  // 50 packages of 10 modules of 100 files make the 50,000; at 2,000 to 17,999 bytes each,
  // averaging about 10 KB, they come to about 500 MB.
  for (int p = 0; p < 50; ++p) {
    for (int m = 0; m < 10; ++m) {
      fs::path dir = fs::path(g_tree) / fmt::format("pkg{:02}", p) / fmt::format("mod{}", m);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        // About one file in 50 may hold needles, so roughly 1,000 files are candidates for the
        // rare pattern.
        bool needles = rng() % 50 == 0;
        WriteFile(dir / fmt::format("file{:03}{}", f, kExt[f % 5]), rng, 2000 + rng() % 16000,
                  needles);
      }
      if (m == 0) WriteFile(dir / "secrets.env", rng, 500, true);
    }
  }
  for (int b = 0; b < 6; ++b) {  // over the 2 MiB limit, and full of matches
    WriteFile(fs::path(g_tree) / fmt::format("pkg{:02}", b) / "big.go", rng, 3 << 20, true);
  }
  fs::create_directories(fs::path(g_tree) / "vendor" / "lib");
  for (int v = 0; v < 200; ++v) {
    WriteFile(fs::path(g_tree) / "vendor" / "lib" / fmt::format("dep{}.go", v), rng, 8000, true);
  }
  WriteFile(fs::path(g_tree) / "server.log", rng, 100000, true);
  std::ofstream(fs::path(g_tree) / ".cursorignore") << kIgnoreFile;
  // Must stay the last write: the marker vouches for everything before it.
  std::ofstream(fs::path(g_tree) / ".complete") << "ok\n";
}

std::shared_ptr<mivo::Context> TreeContext() { return mivo::NewContext(mivo::CancelCtx(), g_tree); }

// Shared by the check and the timing, so both run the same search. --no-ignore turns off automatic
// ignore files but not the one named by --ignore-file, and -n is needed because ripgrep omits line
// numbers when its output is not a terminal.
std::vector<std::string> RgArgs(const std::string& pattern) {
  return {"-n",
          "--no-ignore",
          "--hidden",
          "--max-filesize",
          "2M",
          "--ignore-file",
          g_tree + "/.cursorignore",
          "-e",
          pattern,
          g_tree};
}

using Found = std::map<std::string, std::set<int64_t>>;

// Reads one line per file: "a.go: 3,17" becomes a.go with {3, 17}. The path ends at the first ":
// ", and std::stoll throws on a piece that does not start with a number.
Found ParseGrep(const std::string& text) {
  Found found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t sep = line.find(": ");
    std::istringstream nums(line.substr(sep + 2));
    for (std::string n; std::getline(nums, n, ',');)
      found[line.substr(0, sep)].insert(std::stoll(n));
  }
  return found;
}

// Reads one line per match: in "a.go:3:x := y" the colons at 4 and 6 enclose the 3, and later
// colons belong to the matched text. The path itself must therefore contain no colon.
Found ParseRg(const std::string& text) {
  Found found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(':');
    size_t b = line.find(':', a + 1);
    found[line.substr(0, a)].insert(std::stoll(line.substr(a + 1, b - a - 1)));
  }
  return found;
}

void CheckSameAsRipgrep(const std::string& pattern) {
  Silent out;
  auto ours = ParseGrep(RunGrep(TreeContext(), {{"pattern", pattern}}, out).text);
  // The whole output: LocalOS::Run keeps only the ends of a long one.
  std::string command = "rg";
  // Single quotes keep the shell from interpreting backslashes and brackets in the pattern; an
  // argument must not contain a single quote itself.
  for (const std::string& arg : RgArgs(pattern)) command += " '" + arg + "'";
  FILE* rg = popen(command.c_str(), "r");
  std::string output;
  char buf[65536];
  for (size_t n; rg != nullptr && (n = fread(buf, 1, sizeof buf, rg)) > 0;) output.append(buf, n);
  // ripgrep also exits nonzero when nothing matches, so a pattern checked here has to occur in the
  // tree.
  if (rg == nullptr || pclose(rg) != 0) {
    std::cerr << "rg failed: " << command << "\n";
    std::exit(1);
  }
  auto theirs = ParseRg(output);
  size_t lines = 0;
  for (const auto& [path, nums] : ours) lines += nums.size();
  std::cerr << fmt::format("pattern {}: grep {} files {} lines, ripgrep {} files: {}\n", pattern,
                           ours.size(), lines, theirs.size(),
                           ours == theirs ? "identical" : "DIFFERENT");
  if (ours != theirs) std::exit(1);
}

// The context is built outside the loop and is not timed. The result is not examined here; main
// has already compared it with ripgrep's.
void BM_Grep(benchmark::State& state, const char* pattern) {
  auto ctx = TreeContext();
  Silent out;
  for (auto _ : state) {
    auto r = RunGrep(ctx, {{"pattern", pattern}}, out);
    benchmark::DoNotOptimize(r.text);
  }
}

// Each iteration is a complete rg run, so process start and output collection count towards its
// time.
void BM_Ripgrep(benchmark::State& state, const char* pattern) {
  mivo::LocalOS os;
  auto args = RgArgs(pattern);
  for (auto _ : state) {
    auto r = os.Run(mivo::CancelCtx(), "rg", args);
    benchmark::DoNotOptimize(r.output);
  }
}

void BM_Glob(benchmark::State& state, const char* pattern) {
  auto ctx = TreeContext();
  Silent out;
  size_t matches = 0;
  for (auto _ : state) {
    auto r = RunGlob(ctx, {{"pattern", pattern}}, out);
    // Paths are separated by newlines with none at the end: "a\nb" has one newline and counts as
    // 2, while empty text needs its own case to count as 0.
    matches = r.text.empty() ? 0 : std::count(r.text.begin(), r.text.end(), '\n') + 1;
  }
  state.counters["matches"] = static_cast<double>(matches);
}

// The capture name becomes part of "BM_Grep/rare", which RatioReporter::Finalize looks up; rename
// both together.
BENCHMARK_CAPTURE(BM_Grep, rare, kRarePattern)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
// Real time matters here because ripgrep's work happens in a child process, outside this process's
// CPU time.
BENCHMARK_CAPTURE(BM_Ripgrep, rare, kRarePattern)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Grep, common, kCommonPattern)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Ripgrep, common, kCommonPattern)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Glob, all_go, "**/*.go")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
// The tree has 200 such files: 10 modules with 20 .py files each.
BENCHMARK_CAPTURE(BM_Glob, one_dir, "pkg07/**/*.py")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
// The tree has 20 such files, all in one directory.
BENCHMARK_CAPTURE(BM_Glob, no_double_star, "pkg07/mod3/*.go")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

// Prints each grep's time as a multiple of ripgrep's time on the same pattern.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      // Cuts the suffix added by MinTime, so "BM_Grep/rare/min_time:3.000/real_time" is stored as
      // "BM_Grep/rare". A later run with the same key replaces the earlier one. The value is in
      // the benchmark's own unit, milliseconds for all those registered here.
      times_[name.substr(0, name.find("/min_time"))] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"rare", "common"}) {
      double grep = times_[fmt::format("BM_Grep/{}", name)];
      double rg = times_[fmt::format("BM_Ripgrep/{}", name)];
      // A benchmark left out by a filter reads as 0 from the map; its ratio is skipped, which also
      // avoids dividing by zero.
      if (grep > 0 && rg > 0) {
        std::cout << fmt::format("grep/{}: {:.1f} ms, ripgrep {:.1f} ms, ratio {:.2f}\n", name,
                                 grep, rg, grep / rg);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--tree=")) {
      g_tree = a.substr(7);
    } else {
      // Keeps the original argv pointer, which stays valid after the local string is gone.
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // The tree must exist before the checks, and both checks run even when a filter selects only
  // glob benchmarks, so rg is always required.
  GenerateTree();
  CheckSameAsRipgrep(kRarePattern);
  CheckSameAsRipgrep(kCommonPattern);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
