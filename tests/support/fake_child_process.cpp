/*
 * Stands in for a child process in tests. Bytes written to it pile up in its input and are split
 * into lines for `onLine`. Output the test emits is either handed straight to a waiting read or
 * queued for the next one. A waiting read is kept in `reader_`; `end` and `kill` wake it with no
 * value, and `kill` also drops queued output. The launcher records each program and hands out a
 * fresh child for each launch.
 */
#include "support/fake_child_process.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace halvo::test {

void FakeChildProcess::write(std::string bytes) {
  if (inputClosed_ || killed_) return;
  input_ += bytes;
  partial_ += bytes;
  // Only complete lines go to `onLine`; an unfinished tail stays in `partial_` until a later write
  // brings its line feed, so "a\nb" delivers "a" and keeps "b".
  for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    const std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 1);
    if (onLine) onLine(*this, line);
  }
}

void FakeChildProcess::closeInput() { inputClosed_ = true; }

Task<std::optional<std::string>> FakeChildProcess::read() {
  auto waiting = suspendUntil<std::optional<std::string>>([this](Resumer<std::optional<std::string>> resumer) {
    // Queued output is read before the end is reported, so chunks emitted before `end` are still
    // delivered, oldest first.
    if (!output_.empty()) {
      std::string chunk = std::move(output_.front());
      output_.pop_front();
      resumer.resume(std::optional<std::string>(std::move(chunk)));
    } else if (ended_ || killed_) {
      resumer.resume(std::optional<std::string>());
    } else {
      reader_.emplace(std::move(resumer));
    }
  });
  std::optional<std::string> chunk = co_await std::move(waiting);
  co_return chunk;
}

void FakeChildProcess::emit(std::string bytes) {
  if (ended_ || killed_) return;
  // A waiting read takes the bytes directly, so they never enter the queue.
  if (reader_) {
    auto reader = std::move(*reader_);
    reader_.reset();
    reader.resume(std::optional<std::string>(std::move(bytes)));
    return;
  }
  output_.push_back(std::move(bytes));
}

void FakeChildProcess::end() {
  ended_ = true;
  if (reader_) {
    auto reader = std::move(*reader_);
    reader_.reset();
    reader.resume(std::optional<std::string>());
  }
}

void FakeChildProcess::kill() {
  killed_ = true;
  output_.clear();
  if (reader_) {
    auto reader = std::move(*reader_);
    reader_.reset();
    reader.resume(std::optional<std::string>());
  }
}

std::vector<std::string> FakeChildProcess::inputLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed is not counted as a line.
  for (std::size_t end = input_.find('\n'); end != std::string::npos; end = input_.find('\n', start)) {
    lines.push_back(input_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string FakeChildProcess::requestId() const {
  const std::vector<std::string> lines = inputLines();
  if (lines.empty()) return "";
  // Parsed without exceptions, so malformed JSON yields a discarded value that fails `is_object`
  // and gives "".
  const nlohmann::json request = nlohmann::json::parse(lines.front(), nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_string()) return "";
  return request["id"].get<std::string>();
}

std::shared_ptr<ChildProcess> FakeProcessLauncher::launch(const std::filesystem::path& program) {
  // The program is recorded before a set `failure` is thrown, so failed launches also appear in
  // `programs`; `prepare` runs before the child is stored or returned.
  programs.push_back(program);
  if (failure) throw *failure;
  auto child = std::make_shared<FakeChildProcess>();
  if (prepare) prepare(*child);
  children.push_back(child);
  return child;
}

}  // namespace halvo::test
