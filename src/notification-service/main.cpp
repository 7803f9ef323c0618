#include "notification-service/notification_service_production.h"

int main() { return halvo::runNotificationService(); }
