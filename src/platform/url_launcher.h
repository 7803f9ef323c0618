#pragma once

#include "base/url.h"

namespace halvo {

// Hands a URL to the user's default application for its scheme (the browser for web pages, the
// mail program for "mailto"). Opening is fire and forget: a URL that nothing can open is dropped
// without a word.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;

  virtual void open(const Url& url) = 0;
};

}  // namespace halvo
