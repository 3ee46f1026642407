#pragma once

// What the two programs of the share dialog's benchmark share: the window's size and the texts
// the people search types. Each takes these commands on standard input, one a line, each
// answered with one line on standard output once its work is drawn ("error <text>" when it
// failed), and prints "ready" once it can open the dialog:
//   dialog    opens the dialog of the file; "dialog <shares> <LDAP shares> <links>" once its
//             access list and links are drawn
//   search K  opens the people search of a loaded dialog and types the K-th text into it at once;
//             "search <people found> <ms from the key until they are drawn>"
//   close     closes the window; "closed"

#include <QString>

namespace sk::bench::share {

constexpr int kWidth = 560;
constexpr int kHeight = 760;
// Another text each time: nothing is answered from what an earlier search left.
constexpr int kSearchTexts = 10;
inline QString searchText(int k) {
  return QStringLiteral("Номер%1").arg(k % kSearchTexts);
}

}  // namespace sk::bench::share
