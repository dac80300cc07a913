// SIGINT and SIGTERM at random moments of a scripted headless session with tool calls and a
// sub-agent: each time the exit status names the signal (or the session had already finished),
// no command the session started outlives it, and the files it wrote are old or new, never torn.
//
// MIVO_SOAK_RUNS sets the number of runs (10 by default; scripts/soak.sh runs 100) and
// MIVO_SOAK_SEED the seed of the random moments (by default one from the clock). A failing run
// prints the seed and its number, so that it can be played again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "mivo_process.h"
#include "scripted_ollama.h"
#include "shell.h"
#include "support/temp_dir.h"

namespace mivo::e2e {
namespace {

using mivo::testing::Call;

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10))
                                    : fallback;
}

// The project's files before and after the session.
const std::string kOldBig = std::string(1 << 20, 'o') + "\n";
const std::string kNewBig = std::string(2 << 20, 'n') + "\n";
const std::string kEditedBig = std::string(2 << 20, 'n') + "\nedited\n";
const std::string kOldNotes = "old notes\n";
const std::string kNewNotes = "new notes\n";

// Files in the project other than the session's own, its log and its knowledge file: left-overs
// such as the temporary file of an unfinished replacement.
std::vector<std::string> StrayFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name != "big.txt" && name != "notes.txt" && name != "mivo.log" &&
        !name.starts_with(".mivo-knowledge.db")) {
      names.push_back(name);
    }
  }
  return names;
}

bool Running(const std::string& command_line) {
  return Shell("pgrep -f -x '" + command_line + "' >/dev/null && echo y") == "y\n";
}

TEST(SignalSoak, SignalAtRandomMomentsLeavesAConsistentProject) {
  const unsigned runs = EnvNumber("MIVO_SOAK_RUNS", 10);
  const unsigned seed = EnvNumber(
      "MIVO_SOAK_SEED",
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1500);

  for (unsigned run = 0; run < runs; ++run) {
    const int sig = rng() % 2 == 0 ? SIGINT : SIGTERM;
    const int delay = delay_ms(rng);
    SCOPED_TRACE(::testing::Message()
                 << "MIVO_SOAK_SEED=" << seed << " run " << run << ": "
                 << (sig == SIGINT ? "SIGINT" : "SIGTERM") << " after " << delay << " ms");

    mivo::testing::TempDir project;
    mivo::testing::TempDir config;
    project.Write("big.txt", kOldBig);
    project.Write("notes.txt", kOldNotes);
    // A command line no other run shares, to find its process by.
    const std::string sleeper = "sleep 0.7" + std::to_string(10000 + seed % 10000 * 100 + run % 100);

    ScriptedOllama model;
    const auto pace = std::chrono::milliseconds(3);
    model.Push({.content = "I will delegate.",
                .calls = {Call("agent", {{"description", "Rewrite"},
                                         {"prompt", "Rewrite big.txt and wait a little"},
                                         {"subagent_type", "general"}})},
                .pause = pace});
    model.Push({.content = "Writing and waiting.",
                .calls = {Call("write_file", {{"path", "big.txt"}, {"content", kNewBig}}),
                          Call("run_command", {{"command", sleeper}})},
                .pause = pace});
    model.Push({.content = "Editing.",
                .calls = {Call("edit_file", {{"path", "big.txt"},
                                             {"oldString", "n\n"},
                                             {"newString", "n\nedited\n"}})},
                .pause = pace});
    model.Push({.content = "Sub-agent done.", .pause = pace});
    model.Push({.content = "Notes next.",
                .calls = {Call("write_file", {{"path", "notes.txt"}, {"content", kNewNotes}})},
                .pause = pace});
    model.Push({.content = "All done.", .pause = pace});

    MivoProcess mivo(MIVO_BINARY, {"--allow-tools", "all", "-p", "rewrite the files"},
                     project.path(),
                     {"OLLAMA_HOST=" + model.URL(), "OLLAMA_MODEL=scripted",
                      "XDG_CONFIG_HOME=" + config.path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(mivo.pid(), sig);
    int status = mivo.Wait();
    model.Abandon();  // an interrupted session asks for fewer replies

    if (status == 0) {
      // The session ended before the signal arrived.
      EXPECT_EQ(mivo.Out(), "I will delegate.Notes next.All done.\n") << mivo.Err();
    } else {
      EXPECT_EQ(status, 128 + sig) << mivo.Err();
    }
    EXPECT_FALSE(Running(sleeper)) << "the command outlived the session";
    std::string big = project.Read("big.txt");
    EXPECT_TRUE(big == kOldBig || big == kNewBig || big == kEditedBig) << big.size() << " bytes";
    std::string notes = project.Read("notes.txt");
    EXPECT_TRUE(notes == kOldNotes || notes == kNewNotes) << notes;
    EXPECT_THAT(StrayFiles(project.path()), ::testing::IsEmpty());
    if (::testing::Test::HasFailure()) break;  // one failing run tells enough; keep its seed
  }
}

}  // namespace
}  // namespace mivo::e2e
