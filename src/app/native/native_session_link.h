#pragma once

namespace halvo {

// What the native session owner asks of the session link that hands it a linked session: only
// whether the link is still current. An adoption waits for the renewal lock and may outlive the
// cookie change, sign-out or new link that made its session stale; these three answers are what
// keep it from storing or installing a session for the wrong account. The session link
// implements it; the owner needs nothing else of the link.
class NativeSessionLink {
 public:
  virtual ~NativeSessionLink() = default;

  // True from the start of a sign-out until the link has finished it.
  virtual bool signingOut() const = 0;

  // The link's own generation, which moves on every cookie change and every new link.
  virtual int generation() const = 0;

  // Whether work that the link started at `linkGeneration` may still act: the link is not signing
  // out and its generation is unchanged.
  virtual bool isCurrent(int linkGeneration) const = 0;
};

}  // namespace halvo
