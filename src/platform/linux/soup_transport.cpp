#include "platform/linux/soup_transport.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <string_view>

#include "platform/linux/gio_awaitable.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

struct SoupTransport::Session {
  GlibExecutor* executor;
  Limits limits;
  GObjectPtr<SoupSession> soup;
};

namespace {

// Each read asks for at most this much; a read returns whatever has arrived, so the caller sees
// the body as it comes and can stop at its cap within one read.
constexpr gsize kReadSize = 16 * 1024;

// Why we stopped a transfer ourselves; it decides what the resulting cancellation means.
enum class StopReason { none, deadline, cancelled };

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

// A header name outside HTTP's token characters, or CR, LF or NUL in a value, would let the text
// end the header early and write one of its own. libsoup refuses such a header by dropping it
// with a warning, which would send the request without it, so the request is refused instead.
bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [kSymbols](char c) {
    return g_ascii_isalnum(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

bool isSafeHeaderValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One request from `send` to the end of its body. Shared by the exchange and any read in flight,
// so a read that completes after the exchange is gone still finds what it needs.
struct Transfer {
  GlibExecutor* executor = nullptr;
  GObjectPtr<SoupSession> session;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  GObjectPtr<GInputStream> body;
  TimerId deadline = 0;
  StopReason stopped = StopReason::none;
  bool ended = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    disarmDeadline();
    if (!ended) g_cancellable_cancel(cancellable.get());
  }

  void armDeadline(Duration after, const std::shared_ptr<Transfer>& self) {
    std::weak_ptr<Transfer> weak = self;
    deadline = executor->postAfter(after, [weak]() {
      if (auto transfer = weak.lock()) {
        transfer->deadline = 0;
        transfer->stop(StopReason::deadline);
      }
    });
  }

  void disarmDeadline() {
    if (deadline != 0) executor->cancelTimer(std::exchange(deadline, 0));
  }

  // Cancelling ends the message on libsoup's side; releasing the body stream then closes it,
  // and with it the connection, without reading the rest of an answer nobody wants. (A read in
  // flight holds the stream until its cancelled completion has come back.) A body read to its
  // end is left alone, which keeps its connection open for the next request.
  void stop(StopReason reason) {
    if (ended) return;
    if (stopped == StopReason::none) stopped = reason;
    disarmDeadline();
    g_cancellable_cancel(cancellable.get());
    body.reset();
  }

  // Once we stopped the transfer, whatever error follows is that stop's consequence.
  TransportError stoppedError(std::string detail) const {
    if (stopped == StopReason::deadline) return TransportError(TransportError::Kind::timeout, std::move(detail));
    return TransportError(TransportError::Kind::cancelled, std::move(detail));
  }

  TransportError failure(const GError& error) const {
    std::string detail = error.message ? error.message : "";
    if (stopped != StopReason::none || g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return stoppedError(std::move(detail));
    }
    using Kind = TransportError::Kind;
    if (g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      return TransportError(Kind::timeout, std::move(detail));
    if (error.domain == G_TLS_ERROR) return TransportError(Kind::tls, std::move(detail));
    if (error.domain == G_RESOLVER_ERROR || g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
        g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE) ||
        g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE)) {
      return TransportError(Kind::connect, std::move(detail));
    }
    return TransportError(Kind::other, std::move(detail));
  }
};

GObjectPtr<SoupMessage> buildMessage(const HttpRequest& request) {
  GError* rawError = nullptr;
  GUri* rawUri = g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &rawError);
  GErrorPtr error(rawError);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(rawUri, &g_uri_unref);
  if (!uri) throw TransportError(TransportError::Kind::other, error ? error->message : "The URL could not be parsed.");
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  // Plain HTTP would send the request, credentials included, in the clear.
  if (!scheme || !equalsIgnoringCase(scheme, "https") || !host || !*host) {
    throw TransportError(TransportError::Kind::other, "The URL is not an HTTPS URL with a host.");
  }
  if (!isToken(request.method)) {
    throw TransportError(TransportError::Kind::other, "The request method is not valid.");
  }
  auto message = GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri(request.method.c_str(), uri.get()));
  if (!message) throw TransportError(TransportError::Kind::other, "The request could not be made.");
  soup_message_set_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);

  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  const std::string* contentType = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isSafeHeaderValue(value)) {
      throw TransportError(TransportError::Kind::other, "A request header is not valid.");
    }
    if (!contentType && equalsIgnoringCase(name, "Content-Type")) contentType = &value;
  }
  if (request.body) {
    GBytesPtr bytes(g_bytes_new(request.body->data(), request.body->size()));
    soup_message_set_request_body_from_bytes(message.get(), contentType ? contentType->c_str() : nullptr, bytes.get());
    // Setting the body wrote its own Content-Type; the caller's comes back below in its place.
    if (contentType) soup_message_headers_remove(headers, "Content-Type");
  }
  for (const auto& [name, value] : request.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  return message;
}

HttpResponseHead readHead(SoupMessage* message) {
  HttpResponseHead head;
  head.status = static_cast<int>(soup_message_get_status(message));
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    head.declaredLength =
        static_cast<std::uint64_t>(std::max<goffset>(0, soup_message_headers_get_content_length(headers)));
  }
  if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) head.mediaType = type;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) head.headers.emplace_back(name, value);
  return head;
}

Task<std::optional<std::string>> readChunk(std::shared_ptr<Transfer> transfer) {
  if (transfer->ended) co_return std::nullopt;
  if (transfer->stopped != StopReason::none) throw transfer->stoppedError({});
  GObjectPtr<GInputStream> stream = transfer->body;
  GCancellable* cancellable = transfer->cancellable.get();
  AsyncResultPtr result;
  try {
    result = co_await awaitGio(transfer->executor->context(), cancellable,
                               [raw = stream.get(), cancellable](GAsyncReadyCallback callback, gpointer data) {
                                 g_input_stream_read_bytes_async(raw, kReadSize, G_PRIORITY_DEFAULT, cancellable,
                                                                 callback, data);
                               });
  } catch (const Cancelled&) {
    // The awaiting task was cancelled: the exchange may outlive it, but its transfer ends now.
    transfer->stop(StopReason::cancelled);
    throw;
  }
  GError* rawError = nullptr;
  GBytesPtr bytes(g_input_stream_read_bytes_finish(stream.get(), result.get(), &rawError));
  GErrorPtr error(rawError);
  if (!bytes) throw transfer->failure(*error);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  if (size == 0) {
    transfer->ended = true;
    transfer->disarmDeadline();
    co_return std::nullopt;
  }
  co_return std::string(data, size);
}

class SoupExchange final : public HttpExchange {
 public:
  SoupExchange(std::shared_ptr<Transfer> transfer, HttpResponseHead head)
      : transfer_(std::move(transfer)), head_(std::move(head)) {}
  ~SoupExchange() override { transfer_->stop(StopReason::cancelled); }
  SoupExchange(const SoupExchange&) = delete;
  SoupExchange& operator=(const SoupExchange&) = delete;

  const HttpResponseHead& head() const override { return head_; }
  Task<std::optional<std::string>> nextChunk() override { return readChunk(transfer_); }
  void cancel() override { transfer_->stop(StopReason::cancelled); }

 private:
  std::shared_ptr<Transfer> transfer_;
  HttpResponseHead head_;
};

Task<std::unique_ptr<HttpExchange>> sendOn(GlibExecutor* executor, Duration totalDeadline,
                                           GObjectPtr<SoupSession> session, HttpRequest request) {
  auto transfer = std::make_shared<Transfer>();
  transfer->executor = executor;
  transfer->session = std::move(session);
  transfer->message = buildMessage(request);
  transfer->armDeadline(totalDeadline, transfer);

  SoupSession* soup = transfer->session.get();
  SoupMessage* message = transfer->message.get();
  GCancellable* cancellable = transfer->cancellable.get();
  auto result = co_await awaitGio(
      executor->context(), cancellable, [soup, message, cancellable](GAsyncReadyCallback callback, gpointer data) {
        soup_session_send_async(soup, message, G_PRIORITY_DEFAULT, cancellable, callback, data);
      });
  GError* rawError = nullptr;
  transfer->body = GObjectPtr<GInputStream>::adopt(soup_session_send_finish(soup, result.get(), &rawError));
  GErrorPtr error(rawError);
  if (!transfer->body) throw transfer->failure(*error);
  auto head = readHead(message);
  co_return std::make_unique<SoupExchange>(std::move(transfer), std::move(head));
}

// libsoup counts its I/O time-out in whole seconds, and 0 would mean none at all.
guint ioTimeoutSeconds(Duration idle) {
  auto seconds = (std::max<Duration::rep>(idle.count(), 1) + 999) / 1000;
  return static_cast<guint>(std::min<Duration::rep>(seconds, G_MAXUINT));
}

}  // namespace

SoupTransport::SoupTransport(GlibExecutor& executor, Limits limits) : session_(std::make_shared<Session>()) {
  session_->executor = &executor;
  session_->limits = limits;
  ThreadDefaultContext scope(executor.context());
  // "timeout" bounds each wait for the socket (connecting, the answer's head, every read): the
  // idle time-out. "idle-timeout" only says how long an unused keep-alive connection is kept.
  session_->soup = GObjectPtr<SoupSession>::adopt(
      soup_session_new_with_options("timeout", ioTimeoutSeconds(limits.idleTimeout), nullptr));
  // Every session starts with an authentication manager, which would answer a 401 by itself;
  // the callers must see the 401.
  soup_session_remove_feature_by_type(session_->soup.get(), SOUP_TYPE_AUTH_MANAGER);
  // Every session also asks for compressed answers and inflates them, which would hand callers
  // more bytes than the declared length, and a small answer could inflate to any size before
  // their cap saw it. Without it no content coding is asked for, and the bytes delivered are the
  // bytes declared.
  soup_session_remove_feature_by_type(session_->soup.get(), SOUP_TYPE_CONTENT_DECODER);
}

SoupTransport::~SoupTransport() {
  ThreadDefaultContext scope(session_->executor->context());
  soup_session_abort(session_->soup.get());
}

Task<std::unique_ptr<HttpExchange>> SoupTransport::send(HttpRequest request) {
  return sendOn(session_->executor, session_->limits.totalDeadline, session_->soup, std::move(request));
}

}  // namespace halvo
