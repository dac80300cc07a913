// MivoProcess: the mivo binary as a child process with its own standard input, output and error
// pipes, for the runs that need no terminal.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivo::e2e {

// How the process's standard streams are set up beyond the defaults (pipes, input closed once
// written).
struct Streams {
  bool keep_input_open = false;  // the input pipe stays open, silent after `input`, until Wait
  bool input_terminal = false;   // standard input is a terminal (a pseudo-terminal nobody types on)
  bool output_closed = false;    // standard output is a pipe whose reader has gone
};

class MivoProcess {
 public:
  // Starts `binary` with `args` in `dir`, with `env` ("NAME=value") added to the environment;
  // `input` is written to its standard input, which is then closed.
  MivoProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::string& dir, const std::vector<std::string>& env,
              const std::string& input = "", Streams streams = {});
  // Kills the process if it still runs.
  ~MivoProcess();
  MivoProcess(const MivoProcess&) = delete;
  MivoProcess& operator=(const MivoProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait();
  // What the process wrote so far.
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int open_input_ = -1;  // the writing end of a kept-open input, or the terminal's master side
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::jthread out_reader_, err_reader_, writer_;
};

}  // namespace mivo::e2e
