#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web_view.h"

namespace halvo {

// What the main web view asks of the user on a page's behalf: files to hand to the page, and
// whether the page may use the camera, the microphone or the screen. Both are asked without
// blocking the rest of the application (no modal dialogs); each `done` is called once, on the main
// loop, when the user has answered or the prompt went away.
class WebPagePrompts {
 public:
  static constexpr std::string_view kAllow = "Allow";
  static constexpr std::string_view kDontAllow = "Don't Allow";

  virtual ~WebPagePrompts() = default;

  // The chosen files as absolute paths, or none when the user cancelled.
  virtual void chooseFiles(const FileChooserRequest& request,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;

  // True only when the user allowed it; closing the prompt without a choice denies.
  virtual void askMediaCapture(const MediaCaptureRequest& request, std::function<void(bool)> done) = 0;

  // The media prompt's question for `request`: "Allow Halvo to use your camera and microphone?"
  // and the like.
  static std::string mediaCaptureQuestion(const MediaCaptureRequest& request);
};

}  // namespace halvo
