#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

// A file shown with a notification: the preview image that the notification layers of both
// programs present, and that the notification service hands back to its host.
struct NotificationAttachment {
  static constexpr const char* kPreviewImageIdentifier = "halvo-image";
  static constexpr const char* kJpegType = "public.jpeg";

  std::string identifier;
  // Absolute, so that another process can open it.
  std::filesystem::path path;
  std::string type;

  friend bool operator==(const NotificationAttachment&, const NotificationAttachment&) = default;

  // {"identifier", "path", "type"}, as the notification service's host reads it.
  nlohmann::json toJson() const;
};

}  // namespace halvo
