/*
 * Keeps the single link source, built on the first call.
 */
#include "platform/app_links.h"

namespace app {

AppLinks& AppLinks::shared() {
  static AppLinks links;
  return links;
}

}  // namespace app
