/*
 * Checks the standard streams are open before running the service.
 */
#include "notification-service/notification_service_production.h"
#include "platform/standard_streams.h"

int main() {
  if (!halvo::ensureStandardStreamsOpen()) return 1;
  return halvo::runNotificationService();
}
