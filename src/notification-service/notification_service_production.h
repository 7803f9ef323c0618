#pragma once

namespace halvo {

// The notification service program: builds the service with its production collaborators on
// the main loop and speaks the host's JSON lines on standard input and output until the input
// has ended and the last request was delivered. Returns the exit status.
int runNotificationService();

}  // namespace halvo
