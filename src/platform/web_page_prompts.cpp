#include "platform/web_page_prompts.h"

namespace halvo {

std::string WebPagePrompts::mediaCaptureQuestion(const MediaCaptureRequest& request) {
  if (request.display) return "Allow Halvo to share your screen?";
  if (request.audio && request.video) return "Allow Halvo to use your camera and microphone?";
  if (request.video) return "Allow Halvo to use your camera?";
  if (request.audio) return "Allow Halvo to use your microphone?";
  // A request that names nothing still asks for capture of some kind.
  return "Allow Halvo to use your camera and microphone?";
}

}  // namespace halvo
