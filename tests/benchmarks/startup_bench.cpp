// Start-up and idle cost of the application beside a bare WebKitGTK window (bare_web_view), and
// optionally beside a peer browser named on the command line, all loading the same page of the
// stand-in web application.
//
// Start-up (the default mode) measures for each program
//
//   - launch to loaded: from just before the program is started to the moment the stand-in gets
//     the page's load beacon (startup_page.py: the page posts it on its "load" event, and the
//     stand-in notes its arrival on the same monotonic clock), so neither program needs anything
//     of its own to be measured;
//   - memory: the summed PSS (/proc/PID/smaps_rollup) of the program and every process below it
//     (the web engine's web and network processes, and the sandbox's helpers when there are
//     any), taken a settling time after the load, and beside it their summed private memory.
//
// Idle (--idle) signs every program in on the stand-in (its page signs in whoever comes without a
// session), waits until the application's periodic work is under way (a call poll and a presence
// report reached the stand-in; the session link's, the activity monitor's and the page's unread
// timers run from the start), lets a settling time pass, and then, over a fixed idle window with
// nobody touching anything, measures for each program
//
//   - CPU: the clock ticks (user and system, fields 14 and 15 of /proc/PID/stat) that the program
//     and every process below it spent in the window, and of them the program's own process;
//   - wake-ups: the main thread's voluntary context switches in the window (from
//     /proc/PID/task/PID/status), a second: a thread that sleeps until it has work switches once
//     per wake; beside them its involuntary switches, the preemptions that a busy machine adds;
//   - for the application, the call polls and presence reports that reached the stand-in in the
//     window, to show its timers ran.
//
// Idle also runs the bare window on the stand-in's "/working" page, which does the application's
// periodic page work by itself on page timers (the call poll's GET every 3 s, a presence POST
// every 10 s, the session link's three requests every 30 s, the one-second unread check): the
// engine's own cost of that work, against which the application's native part shows.
//
// The runs alternate between the programs, the first of each round moving on every round, so all
// see the same machine load, and each run waits until every process of the one before has ended.
// A warm-up round comes first and is not counted: it makes the data and cache folders (and, idle,
// the signed-in session) the later runs find. The notification consent is answered before the
// first run, so no prompt stands over the application's window. It needs the test session's
// display, bus, keyring and TLS trust:
//
//   tests/harness/test-session.sh --tls --display -- <build>/tests/benchmarks/startup_bench [options]
//
// Options: --runs N (10; idle 3), --warmup N (1), --settle-ms MS (1000; idle 5000), --idle,
// --idle-seconds N (60), --app PATH, --bare PATH, --peer "COMMAND [ARGUMENTS]" (started with the
// page's URL as its last argument; GNOME Web is --peer "epiphany --private-instance").
// Build it in Release for figures that mean anything.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/user_defaults.h"
#include "support/stand_in_web_app.h"

extern char** environ;

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::StandInWebApp;

// Bounds a program that never loads its page or never ends; a healthy start takes about a second.
constexpr auto kLoadDeadline = 60s;
constexpr auto kExitDeadline = 15s;
// How often the stand-in is asked whether the beacon came. It only bounds how soon the run goes
// on: the figure is the beacon's own arrival time.
constexpr auto kPollInterval = 20ms;

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// --- Processes ---------------------------------------------------------------------------------

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string name;
};

// The process's parent, state and name from /proc/PID/stat, or none once it is gone.
std::optional<ProcessInfo> processInfo(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so it ends at the last ')'.
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // The kernel's name stops at 15 bytes (WebKitWebProces); the program's file name does not.
  const std::string command = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string program = command.substr(0, command.find('\0'));
  info.name = program.empty() ? stat.substr(open + 1, close - open - 1)
                              : std::filesystem::path(program).filename().string();
  info.state = stat[close + 2];
  std::istringstream rest(stat.substr(close + 4));
  rest >> info.parent;
  return info;
}

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    if (auto info = processInfo(pid)) processes.push_back(std::move(*info));
  }
  return processes;
}

// `root` and every process below it that is still running.
std::vector<ProcessInfo> processTree(pid_t root) {
  std::multimap<pid_t, ProcessInfo> children;
  std::optional<ProcessInfo> top;
  for (auto& process : allProcesses()) {
    if (process.pid == root) top = process;
    children.emplace(process.parent, std::move(process));
  }
  std::vector<ProcessInfo> tree;
  if (!top) return tree;
  tree.push_back(*top);
  for (std::size_t next = 0; next < tree.size(); ++next) {
    const auto [first, last] = children.equal_range(tree[next].pid);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  std::erase_if(tree, [](const ProcessInfo& process) { return process.state == 'Z' || process.state == 'X'; });
  return tree;
}

struct Memory {
  long pssKiB = 0;
  // What the process alone maps (Private_Clean + Private_Dirty). PSS also charges the process its
  // share of the libraries' pages, and that share shrinks as other programs on the machine map
  // the same libraries; this part does not move with them.
  long privateKiB = 0;
};

// The process's memory from /proc/PID/smaps_rollup; zero once it is gone.
Memory memory(pid_t pid) {
  std::istringstream rollup(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  Memory memory;
  std::string line;
  while (std::getline(rollup, line)) {
    const auto field = line.substr(0, line.find(':') + 1);
    const long kib = field.empty() ? 0 : std::strtol(line.c_str() + field.size(), nullptr, 10);
    if (field == "Pss:") memory.pssKiB = kib;
    if (field == "Private_Clean:" || field == "Private_Dirty:") memory.privateKiB += kib;
  }
  return memory;
}

// The clock ticks the process has spent so far, in user and system mode (fields 14 and 15 of
// /proc/PID/stat); none once it is gone.
std::optional<long> cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  // From field 3 (the state) on; user time is field 14 and system time field 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::strtol(field.c_str(), nullptr, 10);
    if (number == 15) system = std::strtol(field.c_str(), nullptr, 10);
  }
  if (!fields) return std::nullopt;
  return user + system;
}

// How often the process's main thread has been switched out so far: voluntarily (it waited for
// something: once per wake of a thread that sleeps until it has work) and not (preempted while
// running, which a busy machine adds to any thread that runs at all); none once it is gone.
struct Switches {
  long voluntary = 0;
  long preempted = 0;
};

std::optional<Switches> mainThreadSwitches(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status"));
  std::string line;
  Switches switches;
  int found = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) {
      switches.voluntary = std::strtol(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
      ++found;
    } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
      switches.preempted = std::strtol(line.c_str() + std::strlen("nonvoluntary_ctxt_switches:"), nullptr, 10);
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return switches;
}

std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0 && lines <= count; --start) {
    if (text[start - 1] == '\n') ++lines;
  }
  return text.substr(start);
}

bool isGone(pid_t pid) {
  const auto info = processInfo(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// One started program: its standard output and error go to `log`.
class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
          const std::filesystem::path& log) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(error));
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  bool hasExited() {
    if (!exited_ && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  // Asks the program to quit as the desktop would, and kills it and what is left below it when it
  // has not ended in time; returns once every process of `tree` is gone.
  void stop(const std::vector<ProcessInfo>& tree) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    const auto allGone = [&tree]() {
      return std::all_of(tree.begin(), tree.end(), [](const ProcessInfo& process) { return isGone(process.pid); });
    };
    while (!(hasExited() && allGone()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    if (!hasExited() || !allGone()) {
      std::fprintf(stderr, "startup_bench: pid %d did not end in time; killing what is left of it\n", pid_);
      for (const auto& process : tree) kill(process.pid, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// --- Runs --------------------------------------------------------------------------------------

struct Side {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::filesystem::path log;
  // The application: idle runs wait until its periodic work is under way.
  bool isApplication = false;
  // Start-up.
  std::vector<double> loadMs;
  std::vector<double> pssMiB;
  std::vector<double> privateMiB;
  std::vector<double> processes;
  // Idle.
  std::vector<double> cpuSeconds;
  std::vector<double> ownCpuSeconds;
  std::vector<double> wakesPerSecond;
  std::vector<double> preemptionsPerSecond;
  std::vector<double> callPolls;
  std::vector<double> presenceReports;
};

struct Options {
  bool idle = false;
  int runs = 10;
  int warmup = 1;
  std::chrono::milliseconds settle{1000};
  int idleSeconds = 60;
  std::string app = std::string(HALVO_APP_BUNDLE_DIR) + "/bin/Vantrel_Halvo";
  std::string bare = HALVO_BARE_WEB_VIEW;
  // The peer browser's command and arguments, before the page's URL; none when not given.
  std::vector<std::string> peer;
};

nlohmann::json webCommand(StandInWebApp& web, const nlohmann::json& command) {
  return web.server.command({{"cmd", "handlerCommand"}, {"path", "/"}, {"command", command}});
}

// Waits for the load beacon of the run; its arrival time, or none when the program ended or the
// deadline passed first.
std::optional<double> waitForLoad(StandInWebApp& web, Program& program) {
  const auto deadline = std::chrono::steady_clock::now() + kLoadDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json answer = webCommand(web, {{"action", "loads"}});
    const auto& loads = answer.at("loads");
    if (!loads.empty()) return loads.front().at("monotonic").get<double>();
    if (program.hasExited()) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

// What the stand-in has had so far of the application's periodic work.
struct TimerWork {
  std::size_t callPolls = 0;
  std::size_t presenceReports = 0;
};

TimerWork timerWork(StandInWebApp& web) {
  return TimerWork{webCommand(web, {{"action", "callRequests"}}).at("requests").size(),
                   webCommand(web, {{"action", "presenceReports"}}).at("reports").size()};
}

// Waits until a call poll and a presence report came after `before`: the application has linked
// the signed-in session and its timers run. Whether they came in time.
bool waitForTimerWork(StandInWebApp& web, Program& program, const TimerWork& before) {
  const auto deadline = std::chrono::steady_clock::now() + kLoadDeadline;
  while (std::chrono::steady_clock::now() < deadline && !program.hasExited()) {
    const TimerWork now = timerWork(web);
    if (now.callPolls > before.callPolls && now.presenceReports > before.presenceReports) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

[[noreturn]] void failRun(Program& program, const Side& side, const std::string& what) {
  program.stop(processTree(program.pid()));
  std::fprintf(stderr, "%s", lastLines(readFile(side.log), 40).c_str());
  throw std::runtime_error(side.name + " " + what + "; the end of its output is above");
}

// The summed memory of `tree`, with each process's share in words.
std::pair<Memory, std::string> treeMemory(const std::vector<ProcessInfo>& tree) {
  Memory total;
  std::string parts;
  for (const auto& process : tree) {
    const Memory used = memory(process.pid);
    total.pssKiB += used.pssKiB;
    total.privateKiB += used.privateKiB;
    char part[160];
    std::snprintf(part, sizeof part, "%s%s %.1f/%.1f", parts.empty() ? "" : ", ", process.name.c_str(),
                  static_cast<double>(used.pssKiB) / 1024.0, static_cast<double>(used.privateKiB) / 1024.0);
    parts += part;
  }
  return {total, parts};
}

void measureStartup(Side& side, const std::vector<ProcessInfo>& tree, double loadMs, int round, bool counted) {
  const auto [total, parts] = treeMemory(tree);
  const double pssMiB = static_cast<double>(total.pssKiB) / 1024.0;
  const double privateMiB = static_cast<double>(total.privateKiB) / 1024.0;
  std::fprintf(stderr, "%s %d %s: loaded after %.0f ms; PSS %.1f MiB, private %.1f MiB (PSS/private: %s)\n",
               counted ? "run" : "warm-up", round, side.name.c_str(), loadMs, pssMiB, privateMiB, parts.c_str());
  if (counted) {
    side.loadMs.push_back(loadMs);
    side.pssMiB.push_back(pssMiB);
    side.privateMiB.push_back(privateMiB);
    side.processes.push_back(static_cast<double>(tree.size()));
  }
}

// The idle window of one run: what the program's processes spent in it.
void measureIdle(StandInWebApp& web, Side& side, Program& program, const Options& options, int round, bool counted) {
  const pid_t main = program.pid();
  std::map<pid_t, long> startTicks;
  for (const auto& process : processTree(main)) startTicks[process.pid] = cpuTicks(process.pid).value_or(0);
  const std::optional<Switches> startSwitches = mainThreadSwitches(main);
  const TimerWork startWork = timerWork(web);
  const auto start = std::chrono::steady_clock::now();

  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));

  const std::vector<ProcessInfo> tree = processTree(main);
  const std::optional<Switches> endSwitches = mainThreadSwitches(main);
  const TimerWork endWork = timerWork(web);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!startSwitches || !endSwitches || tree.empty()) failRun(program, side, "ended during its idle window");

  // A process that started in the window counts from zero; one that ended in it is lost, which
  // the count of processes below shows.
  static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  long ticks = 0;
  long ownTicks = 0;
  std::string parts;
  for (const auto& process : tree) {
    const auto before = startTicks.find(process.pid);
    const long spent = cpuTicks(process.pid).value_or(0) - (before != startTicks.end() ? before->second : 0);
    ticks += spent;
    if (process.pid == main) ownTicks = spent;
    char part[120];
    std::snprintf(part, sizeof part, "%s%s %.2f s", parts.empty() ? "" : ", ", process.name.c_str(),
                  static_cast<double>(spent) / ticksPerSecond);
    parts += part;
  }
  const double cpu = static_cast<double>(ticks) / ticksPerSecond;
  const double ownCpu = static_cast<double>(ownTicks) / ticksPerSecond;
  const double wakes = static_cast<double>(endSwitches->voluntary - startSwitches->voluntary) / seconds;
  const double preemptions = static_cast<double>(endSwitches->preempted - startSwitches->preempted) / seconds;
  const double polls = static_cast<double>(endWork.callPolls - startWork.callPolls);
  const double reports = static_cast<double>(endWork.presenceReports - startWork.presenceReports);
  std::fprintf(stderr, "%s %d %s: CPU %.2f s in %.1f s idle (%s); main thread %.1f wake-ups/s, %.1f preemptions/s%s\n",
               counted ? "run" : "warm-up", round, side.name.c_str(), cpu, seconds, parts.c_str(), wakes, preemptions,
               side.isApplication
                   ? (", " + std::to_string(static_cast<long>(polls)) + " call polls, " +
                      std::to_string(static_cast<long>(reports)) + " presence reports")
                         .c_str()
                   : "");
  if (counted) {
    side.cpuSeconds.push_back(cpu);
    side.ownCpuSeconds.push_back(ownCpu);
    side.wakesPerSecond.push_back(wakes);
    side.preemptionsPerSecond.push_back(preemptions);
    side.processes.push_back(static_cast<double>(tree.size()));
    side.callPolls.push_back(polls);
    side.presenceReports.push_back(reports);
  }
}

// One launch of one side; records its figures when `counted`.
void runOnce(StandInWebApp& web, Side& side, const Options& options, int round, bool counted) {
  webCommand(web, {{"action", "clearLoads"}});
  const TimerWork before = timerWork(web);
  const double launched = monotonicSeconds();
  Program program(side.arguments, side.environment, side.log);
  const std::optional<double> loaded = waitForLoad(web, program);
  if (!loaded) failRun(program, side, "did not load the page");
  if (options.idle && side.isApplication && !waitForTimerWork(web, program, before)) {
    failRun(program, side, "did not poll for calls and report presence after signing in");
  }
  std::this_thread::sleep_for(options.settle);

  if (options.idle) {
    measureIdle(web, side, program, options, round, counted);
    program.stop(processTree(program.pid()));
  } else {
    const std::vector<ProcessInfo> tree = processTree(program.pid());
    measureStartup(side, tree, (*loaded - launched) * 1000.0, round, counted);
    program.stop(tree);
  }
}

// --- Figures -----------------------------------------------------------------------------------

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

std::string summary(const std::vector<double>& values, const char* format) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[160];
  std::snprintf(text, sizeof text, format, median(values), *low, *high);
  return text;
}

std::string loadAverage() {
  std::string text = readFile("/proc/loadavg");
  // "1m 5m 15m running/total last-pid": the three averages.
  std::istringstream fields(text);
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double ratio(const std::vector<double>& of, const std::vector<double>& to) {
  const double base = median(to);
  return base > 0 ? median(of) / base : 0.0;
}

void printStartupFigures(const Options& options, const std::vector<Side*>& sides) {
  std::printf("\n%d runs of each program after %d warm-up round(s), alternating; PSS %lld ms after the load.\n",
              options.runs, options.warmup, static_cast<long long>(options.settle.count()));
  std::printf("| program | launch to page loaded | summed PSS | summed private memory | processes |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Side* side : sides) {
    std::printf("| %s | %s | %s | %s | %.0f |\n", side->name.c_str(),
                summary(side->loadMs, "%.0f ms (%.0f-%.0f)").c_str(), summary(side->pssMiB, "%.1f MiB (%.1f-%.1f)").c_str(),
                summary(side->privateMiB, "%.1f MiB (%.1f-%.1f)").c_str(), median(side->processes));
  }
  const Side& app = *sides[0];
  for (std::size_t other = 1; other < sides.size(); ++other) {
    const Side& base = *sides[other];
    std::printf("| application / %s, medians | %.2f | %.2f | %.2f | |\n", base.name.c_str(),
                ratio(app.loadMs, base.loadMs), ratio(app.pssMiB, base.pssMiB), ratio(app.privateMiB, base.privateMiB));
  }
}

void printIdleFigures(const Options& options, const std::vector<Side*>& sides) {
  std::printf("\n%d runs of each program after %d warm-up round(s), alternating; signed in, %d s idle window "
              "from %lld ms after the application's first call poll and presence report.\n",
              options.runs, options.warmup, options.idleSeconds, static_cast<long long>(options.settle.count()));
  std::printf("| program | CPU in the idle window, all processes | of it, the program's own process | "
              "main-thread wake-ups a second | its preemptions a second | processes |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Side* side : sides) {
    std::printf("| %s | %s | %s | %s | %s | %.0f |\n", side->name.c_str(),
                summary(side->cpuSeconds, "%.2f s (%.2f-%.2f)").c_str(),
                summary(side->ownCpuSeconds, "%.2f s (%.2f-%.2f)").c_str(),
                summary(side->wakesPerSecond, "%.1f (%.1f-%.1f)").c_str(),
                summary(side->preemptionsPerSecond, "%.1f (%.1f-%.1f)").c_str(), median(side->processes));
  }
  const Side& app = *sides[0];
  for (std::size_t other = 1; other < sides.size(); ++other) {
    const Side& base = *sides[other];
    std::printf("| application / %s, medians | %.2f | %.2f | | | |\n", base.name.c_str(),
                ratio(app.cpuSeconds, base.cpuSeconds), ratio(app.ownCpuSeconds, base.ownCpuSeconds));
  }
  std::printf("\nThe application's timers in each window: %s call polls, %s presence reports.\n",
              summary(app.callPolls, "%.0f (%.0f-%.0f)").c_str(), summary(app.presenceReports, "%.0f (%.0f-%.0f)").c_str());
}

int parsePositive(std::string_view text, const char* option) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw std::invalid_argument(std::string(option) + " takes a whole number");
  }
  return value;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> split;
  std::istringstream stream{std::string(text)};
  for (std::string word; stream >> word;) split.push_back(word);
  return split;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  std::optional<int> runs;
  std::optional<std::chrono::milliseconds> settle;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--idle") {
      options.idle = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument("unknown option or missing value: " + std::string(option));
    const std::string_view value = argv[++i];
    if (option == "--runs") {
      runs = std::max(1, parsePositive(value, "--runs"));
    } else if (option == "--warmup") {
      options.warmup = parsePositive(value, "--warmup");
    } else if (option == "--settle-ms") {
      settle = std::chrono::milliseconds(parsePositive(value, "--settle-ms"));
    } else if (option == "--idle-seconds") {
      options.idleSeconds = std::max(1, parsePositive(value, "--idle-seconds"));
    } else if (option == "--app") {
      options.app = value;
    } else if (option == "--bare") {
      options.bare = value;
    } else if (option == "--peer") {
      options.peer = words(value);
      if (options.peer.empty()) throw std::invalid_argument("--peer takes a command");
    } else {
      throw std::invalid_argument("unknown option " + std::string(option));
    }
  }
  options.runs = runs.value_or(options.idle ? 3 : 10);
  options.settle = settle.value_or(std::chrono::milliseconds(options.idle ? 5000 : 1000));
  return options;
}

// posix_spawn takes a path: a bare program name is looked up on PATH.
std::string onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::istringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::invalid_argument(program + " is not on PATH");
}

// Notifications were allowed on an earlier launch: the application asks nothing at start.
void answerNotificationConsent() {
  const std::optional<std::filesystem::path> file = userDefaultsFile(ProcessEnvironment(), "com.vantrel.Halvo");
  if (!file) throw std::runtime_error("no folder for the application's user defaults");
  std::filesystem::create_directories(file->parent_path());
  std::ofstream(*file) << "[Defaults]\n" << kNotificationConsentKey << "=" << kNotificationConsentGranted << "\n";
}

int run(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  if (std::getenv("HALVO_TEST_TLS_DIR") == nullptr || std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "startup_bench runs inside the test session: tests/harness/test-session.sh --tls --display -- %s\n",
                 argv[0]);
    return 2;
  }
  const std::string loadBefore = loadAverage();
  StandInWebApp web;
  // The page's recorder would send every call of a recorded page global (the application's calls
  // of the notification policy, its reads of the dismissed call previews) to the stand-in, each
  // in a request on a new TLS connection; nothing here reads them, and a real web application
  // makes no such requests, so the page keeps them to itself.
  web.server.handler("/", "startupPage", nlohmann::json{{"signInVisitors", options.idle}, {"sendRecords", false}});
  const std::string page = web.url("/").absoluteString();
  const std::filesystem::path logs = std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
  answerNotificationConsent();

  Side app{"Vantrel_Halvo", {options.app}, {"HALVO_ORIGIN=" + web.server.origin()}, logs / "app.log"};
  app.isApplication = true;
  Side bare{"bare WebKitGTK window", {options.bare, page}, {}, logs / "bare.log"};
  std::vector<Side*> sides{&app, &bare};
  // Idle, the bare window also runs once on the page that does the application's periodic page
  // work by itself: what that work costs the engine with no native code at all.
  Side working{"bare WebKitGTK window, the same page work", {options.bare, web.url("/working").absoluteString()},
               {}, logs / "working.log"};
  if (options.idle) sides.push_back(&working);
  Side peer;
  if (!options.peer.empty()) {
    peer.name = std::filesystem::path(options.peer.front()).filename().string();
    peer.arguments = options.peer;
    peer.arguments.push_back(page);
    peer.log = logs / "peer.log";
    peer.arguments.front() = onPath(peer.arguments.front());
    sides.push_back(&peer);
  }

  for (int round = 0; round < options.warmup + options.runs; ++round) {
    const bool counted = round >= options.warmup;
    const int number = counted ? round - options.warmup + 1 : round + 1;
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      runOnce(web, *sides[(static_cast<std::size_t>(round) + turn) % sides.size()], options, number, counted);
    }
  }
  if (options.idle) {
    printIdleFigures(options, sides);
  } else {
    printStartupFigures(options, sides);
  }
  std::printf("\nLoad average (1, 5, 15 min): %s at the start, %s at the end; %u cores.\n", loadBefore.c_str(),
              loadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("Each figure: the median of the runs, then the smallest and the largest in brackets.\n");
  return 0;
}

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  try {
    return halvo::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "startup_bench: %s\n", error.what());
    return 1;
  }
}
