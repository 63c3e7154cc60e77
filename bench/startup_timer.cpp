// Times whole-process runs of several commands, interleaved so that each
// sees the same machine load, and prints the median wall time of each.
//
//   startup_timer RUNS -- CMD1 ARGS... -- CMD2 ARGS... ...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  // Needs RUNS plus at least one command, and argv[2] must be the first separator, so the loop
  // below always has a command to append to.
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: %s RUNS -- CMD ARGS... [-- CMD ARGS...]\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
      continue;
    }
    commands.back().push_back(argv[i]);
  }
  // Each argument list gets the null terminator posix_spawn expects, and the printing loop below
  // stops at it.
  for (auto& c : commands) c.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These file actions apply in each child only, so no command's output mixes with the printed
  // results.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::vector<double>> times(commands.size());
  // Each round runs every command once in turn, so a change in load falls on all of them alike.
  for (int r = 0; r < runs; ++r) {
    for (size_t c = 0; c < commands.size(); ++c) {
      auto start = std::chrono::steady_clock::now();
      pid_t pid;
      // posix_spawn does no PATH search, so each command must be given as a path.
      if (posix_spawn(&pid, commands[c][0], &actions, nullptr, commands[c].data(), environ) != 0) {
        std::perror(commands[c][0]);
        return 1;
      }
      int status;
      waitpid(pid, &status, 0);
      times[c].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  for (size_t c = 0; c < commands.size(); ++c) {
    auto& t = times[c];
    std::sort(t.begin(), t.end());
    std::string cmd;
    for (char* a : commands[c]) {
      if (a == nullptr) break;
      if (!cmd.empty()) cmd += ' ';
      cmd += a;
    }
    // For an even count this is the upper of the two middle times; with 4 runs it is index 2, the
    // third fastest.
    std::printf("%8.3f ms  %s\n", t[t.size() / 2], cmd.c_str());
  }
  return 0;
}
