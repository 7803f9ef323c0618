#pragma once

#include <memory>

#include "platform/http_transport.h"

namespace halvo {

// Makes a transport for one client with that client's limits. The system's logic asks for its
// transports through this; each program's main installs the production factory, tests a fake.
class HttpTransportFactory {
 public:
  virtual ~HttpTransportFactory() = default;
  virtual std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) = 0;
};

}  // namespace halvo
