#pragma once

#include <memory>

#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"
#include "platform/linux/glib_executor.h"

namespace halvo {

// Native HTTPS on libsoup 3: one session per transport, on the executor's main context, with
// no cookie jar, no cache and no authentication manager; redirects are never followed, the
// system's TLS trust is the only trust, and a certificate it refuses is never accepted anyway.
// Only https URLs are sent. No content coding is asked for or undone: the body arrives as the
// server sent it, so its declared length is the length delivered.
//
// The idle time-out becomes the session's I/O time-out, which libsoup counts in whole seconds
// (it is rounded up); the total deadline is a timer of our own that cancels the transfer.
class SoupTransport final : public HttpTransport {
 public:
  SoupTransport(GlibExecutor& executor, Limits limits);
  ~SoupTransport() override;
  SoupTransport(const SoupTransport&) = delete;
  SoupTransport& operator=(const SoupTransport&) = delete;

  Task<std::unique_ptr<HttpExchange>> send(HttpRequest request) override;

 private:
  struct Session;
  std::shared_ptr<Session> session_;
};

// The production factory: every client gets a libsoup session of its own on the main loop.
class SoupTransportFactory final : public HttpTransportFactory {
 public:
  explicit SoupTransportFactory(GlibExecutor& executor) : executor_(executor) {}

  std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) override {
    return std::make_shared<SoupTransport>(executor_, limits);
  }

 private:
  GlibExecutor& executor_;
};

}  // namespace halvo
