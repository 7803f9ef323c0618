#pragma once

#include <string>
#include <vector>

#include "platform/feed_updater_backend.h"

namespace halvo::test {

// Records what the update backend asked to show, one line per finding.
class RecordingUpdatePresenter final : public UpdatePresenter {
 public:
  void showUpdateAvailable(const std::string& version, const Url& page) override {
    shown.push_back("update " + version + " at " + page.absoluteString());
  }
  void showUpToDate(const std::string& currentVersion) override { shown.push_back("up to date " + currentVersion); }
  void showCheckFailed() override { shown.push_back("check failed"); }

  std::vector<std::string> shown;
};

}  // namespace halvo::test
