/*
 * Test doubles for the calls code. RecordingActivity logs the reason for each activity begun and
 * keeps a shared count of the tokens still alive. FakePictureDecoder records each decode request,
 * then either answers it at once with answer or parks it until settlePending. Both read their
 * settings at call time, so a test sets answer or holding before it triggers the code under test.
 */
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/suspend.h"
#include "platform/picture_decoder.h"
#include "platform/process_activity.h"

namespace halvo::test {

// Counts the activities begun and those still open.
class RecordingActivity final : public ProcessActivity {
 public:
  std::vector<std::string> reasons;
  // Shared with each token, so a token that outlives the recorder still decrements a live counter;
  // a count of zero means each token handed out has been destroyed.
  std::shared_ptr<int> open = std::make_shared<int>(0);

  std::unique_ptr<Token> begin(std::string_view reason) override {
    reasons.emplace_back(reason);
    return std::make_unique<CountedToken>(open);
  }

 private:
  class CountedToken final : public Token {
   public:
    explicit CountedToken(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
    ~CountedToken() override { --*open_; }

   private:
    std::shared_ptr<int> open_;
  };
};

// Records every decoding it is asked for and answers with `answer`, or leaves the decoding
// pending while `holding` is set, until the test settles it.
class FakePictureDecoder final : public PictureDecoder {
 public:
  struct Call {
    std::string bytes;
    Request request;
  };

  std::vector<Call> calls;
  // Set this to std::nullopt to make the decodes that follow fail.
  std::optional<Picture> answer = Picture{2, 1, std::vector<std::uint8_t>(8, 0x7F)};
  bool holding = false;

  Task<std::optional<Picture>> decode(std::string bytes, Request request) override {
    calls.push_back(Call{std::move(bytes), request});
    // holding and answer are copied before the suspension, so changing them later affects only
    // later calls; a parked call takes its picture from settlePending instead.
    const bool hold = holding;
    const std::optional<Picture> result = answer;
    auto waiting = suspendUntil<std::optional<Picture>>([this, hold, result](Resumer<std::optional<Picture>> resumer) {
      if (hold) {
        pending_.push_back(std::move(resumer));
      } else {
        resumer.resume(result);
      }
    });
    std::optional<Picture> picture = co_await std::move(waiting);
    co_return picture;
  }

  // Resumes each parked decode with the same picture, in the order they were parked, then empties
  // the queue; with nothing parked it does nothing.
  void settlePending(std::optional<Picture> picture) {
    for (auto& resumer : pending_) resumer.resume(picture);
    pending_.clear();
  }

 private:
  std::deque<Resumer<std::optional<Picture>>> pending_;
};

}  // namespace halvo::test
