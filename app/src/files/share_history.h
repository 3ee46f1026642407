#pragma once

// The read-only pages of the share dialog: who has access to the node and how (summary), and
// what has been done with it (history).

#include "files/share_page.h"

namespace app {

class ShareSummaryPage : public SharePage {
  Q_OBJECT
 public:
  ShareSummaryPage(ShareController* controller, bool macStyle, LFn l);

 protected:
  void render() override;
};

class ShareHistoryPage : public SharePage {
  Q_OBJECT
 public:
  ShareHistoryPage(ShareController* controller, bool macStyle, LFn l);

 protected:
  void render() override;
};

}  // namespace app
