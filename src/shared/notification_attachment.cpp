/*
 * Turns an attachment into JSON, with the path in its native string form.
 */
#include "shared/notification_attachment.h"

namespace halvo {

nlohmann::json NotificationAttachment::toJson() const {
  return nlohmann::json{{"identifier", identifier}, {"path", path.string()}, {"type", type}};
}

}  // namespace halvo
