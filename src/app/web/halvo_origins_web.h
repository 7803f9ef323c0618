#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "shared/native_open_target.h"

namespace halvo {

// The origin rules that only the application's web view needs: the auth and step-up origins, which
// pages are sign-in pages, which sub-frames may load, the trust test on a web security origin, the
// script that asks the page to open a target, and the deep-link parser.
//
// They belong with HalvoOrigins (shared/halvo_origins.h) and read its current origin and its
// configuration, but the notification service has no use for them, so they live here as the
// static members of HalvoWebOrigins: where the design says `HalvoOrigins.auth`, the code says
// `HalvoWebOrigins::auth()`. Every member is a pure decision over URLs and strings apart from
// reading the current origin, and may be called from any thread.
struct HalvoWebOrigins {
  static constexpr std::string_view kAuthOriginVariable = "HALVO_AUTH_ORIGIN";
  static constexpr std::string_view kStepUpOriginVariable = "HALVO_STEPUP_ORIGIN";

  // The origin in the environment variable when it is an https URL with a host and without user
  // information (the rule of "HALVO_ORIGIN"), otherwise the fallback.
  static Url originFromEnvironment(std::string_view variable, const Url& fallback);

  // The auth origin, worked out at every use so that it follows the current origin: the production
  // auth origin while the current origin's host is exactly the production web host, otherwise the
  // development auth origin; "HALVO_AUTH_ORIGIN" overrides either.
  static Url auth();

  // The built-in auth origin of the development (true) or production (false) deployment, without
  // any override.
  static const Url& builtInAuth(bool dev);

  // The step-up origin: "HALVO_STEPUP_ORIGIN", or else the production auth origin in every
  // deployment. Worked out on first use and kept for as long as the configuration of HalvoOrigins
  // stands, which in a program is its whole life.
  static Url stepUp();

  // Same lower-cased host (two missing hosts are the same, one missing is not) and same effective
  // port (443 when none is written). Schemes are not compared.
  static bool isSameOrigin(const Url& origin, const Url& url);

  // A sign-in page: https without user information, and "/login", "/otp-verification",
  // "/staff-passkey" or "/logout" (one trailing "/" allowed) on the auth origin, or
  // "/staff-passkey" on the step-up origin.
  static bool isAuthPage(const Url& url);

  // Whether a sub-frame may load `frame` inside the main frame's document. Nothing loads without a
  // trusted main document or a sign-in page; then "about:blank" and "about:srcdoc", trusted URLs,
  // blob URLs minted by the trusted main document's own host and port, and the challenge
  // provider's https frames on the default port.
  static bool isAllowedFrame(const Url& frame, const std::optional<Url>& mainDocument);

  // The trust rule of HalvoOrigins::isTrusted applied to the parts of a web security origin, where
  // port 0 stands for the default port 443.
  static bool isTrusted(std::string_view protocol, std::string_view host, int port);

  // The page script that opens a target, or none for a kind other than "message", "call" and
  // "event" or an identifier that is empty or longer than 2,048 user-perceived characters. The
  // target reaches the page only as a JSON object literal, so no identifier can run code of its
  // own. The page gets 50 attempts, 200 ms apart, to define `window.__halvoOpen`.
  static std::optional<std::string> openTargetScript(std::string_view kind, std::string_view id);

  // The target of a "halvo://conversation/ID", "halvo://call/ID" or "halvo://event/ID" link (kinds
  // "message", "call" and "event"), where ID is 1 to 256 ASCII letters, digits, "_" or "-". A link
  // with user information, a port, a query or a fragment gives none.
  static std::optional<NativeOpenTarget> parseDeepLink(const Url& url);
};

}  // namespace halvo
