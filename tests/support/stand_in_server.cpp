#include "support/stand_in_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace halvo::test {
namespace {

constexpr std::chrono::milliseconds kStartTimeout{10'000};
// Control answers come at once; this only bounds a server that hangs or died silently.
constexpr std::chrono::milliseconds kAnswerTimeout{10'000};

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::string decodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    const auto index = kBase64Alphabet.find(c);
    if (index == std::string_view::npos) {
      throw std::runtime_error("stand-in server: invalid base64 in its answer");
    }
    group = (group << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

std::string errnoText(const char* what) {
  return std::string("stand-in server: ") + what + ": " + std::strerror(errno);
}

}  // namespace

StandInServer::Answer& StandInServer::Answer::status(int code) {
  json_["status"] = code;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::header(std::string name, std::string value) {
  json_["headers"].push_back(nlohmann::json::array({std::move(name), std::move(value)}));
  return *this;
}

StandInServer::Answer& StandInServer::Answer::contentType(std::string type) {
  json_["contentType"] = std::move(type);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::body(std::string_view bytes) {
  // Always as base64: a body may be any bytes, and JSON text carries only Unicode.
  json_.erase("bodySize");
  json_["bodyBase64"] = encodeBase64(bytes);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::bodySize(std::size_t size) {
  json_.erase("bodyBase64");
  json_["bodySize"] = size;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::mode(Mode mode) {
  json_["mode"] = mode == Mode::chunked ? "chunked" : "length";
  return *this;
}

StandInServer::Answer& StandInServer::Answer::chunkSize(std::size_t size) {
  json_["chunkSize"] = size;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::delayBeforeHead(std::chrono::milliseconds delay) {
  json_["delayBeforeHeadMs"] = delay.count();
  return *this;
}

StandInServer::Answer& StandInServer::Answer::delayBetweenChunks(std::chrono::milliseconds delay) {
  json_["delayBetweenChunksMs"] = delay.count();
  return *this;
}

StandInServer::Answer& StandInServer::Answer::dropAfterBytes(std::size_t count) {
  json_["dropAfterBytes"] = count;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::location(std::string target) {
  json_["location"] = std::move(target);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::setCookie(std::string cookie) {
  json_["setCookie"].push_back(std::move(cookie));
  return *this;
}

std::optional<std::string> StandInServer::RecordedRequest::header(std::string_view name) const {
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

StandInServer::StandInServer(Certificate certificate) {
  // One socket serves as the server's standard input and output. Unlike a pipe, writing to it
  // after the server died fails with EPIPE (MSG_NOSIGNAL) instead of killing the test.
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    throw std::runtime_error(errnoText("socketpair"));
  }
  control_ = ends[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);

  const std::string script = std::string(HALVO_SOURCE_DIR) + "/tests/support/stand_in_server.py";
  const std::string cert = certificate == Certificate::trusted ? "trusted" : "untrusted";
  // -I keeps the caller's PYTHON* variables and user site out; -B keeps bytecode out of the tree.
  std::array<const char*, 7> argv{"/usr/bin/python3", "-I", "-B", script.c_str(), "--cert", cert.c_str(), nullptr};
  const int spawned =
      posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) {
    errno = spawned;
    const std::string message = errnoText("cannot start /usr/bin/python3");
    close(control_);
    throw std::runtime_error(message);
  }

  try {
    const std::string ready = readLine(kStartTimeout);
    if (ready.rfind("ready ", 0) != 0) {
      throw std::runtime_error("stand-in server: unexpected first line: " + ready);
    }
    port_ = std::stoi(ready.substr(6));
  } catch (...) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(control_);
    throw;
  }
}

StandInServer::~StandInServer() {
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(control_);
}

std::string StandInServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string StandInServer::localhostOrigin() const { return "https://localhost:" + std::to_string(port_); }

void StandInServer::route(std::string_view method, std::string_view path, std::vector<Answer> answers) {
  auto responses = nlohmann::json::array();
  for (const auto& answer : answers) {
    responses.push_back(answer.toJson());
  }
  command({{"cmd", "route"}, {"method", method}, {"path", path}, {"responses", std::move(responses)}});
}

void StandInServer::handler(std::string_view path, std::string_view name, nlohmann::json config) {
  command({{"cmd", "handler"}, {"path", path}, {"name", name}, {"config", std::move(config)}});
}

std::vector<StandInServer::RecordedRequest> StandInServer::requests() {
  const auto answer = command({{"cmd", "requests"}});
  std::vector<RecordedRequest> out;
  for (const auto& item : answer.at("requests")) {
    RecordedRequest request;
    request.method = item.at("method").get<std::string>();
    request.path = item.at("path").get<std::string>();
    for (const auto& pair : item.at("headers")) {
      request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    request.body = decodeBase64(item.at("bodyBase64").get<std::string>());
    out.push_back(std::move(request));
  }
  return out;
}

void StandInServer::clear() { command({{"cmd", "clear"}}); }

nlohmann::json StandInServer::command(const nlohmann::json& command) {
  const std::lock_guard lock(mutex_);
  writeLine(command.dump() + "\n");
  const std::string line = readLine(kAnswerTimeout);
  auto answer = nlohmann::json::parse(line, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw std::runtime_error("stand-in server: unreadable answer: " + line);
  }
  if (answer.value("ok", false) != true) {
    throw std::runtime_error("stand-in server refused " + command.dump() + ": " + answer.value("error", line));
  }
  return answer;
}

void StandInServer::writeLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = send(control_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(errnoText("cannot send a command"));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string StandInServer::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("stand-in server: no answer within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd ready{control_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) {
      throw std::runtime_error(errnoText("poll"));
    }
    if (polled <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = read(control_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw std::runtime_error(errnoText("read"));
    }
    if (n == 0) {
      throw std::runtime_error("stand-in server exited (its errors are on the test's standard error)");
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace halvo::test
