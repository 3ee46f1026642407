#pragma once

// The files browser: the listing model with the file operations on what it lists. Each operation
// asks the core through the state's control client and lands its result in the listing.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "files/listing.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "result.h"

namespace app {

class AppState;

struct TrashCounts {
  qint64 deleted = 0;
  qint64 failed = 0;
};
struct BulkCounts {
  qint64 ok = 0;
  qint64 failed = 0;
};
struct BulkArgs {
  std::optional<QString> parentId;
  QStringList tagAdd;
};

// Refusal of a typed name before anything is sent.
QString badNameText(const L& l);
// A name the user typed for a new folder or a rename that must not be sent: one with "/", or
// "." or "..", which would name another place.
bool isBadTypedName(const QString& name);

class FilesBrowser : public FilesListing {
  Q_OBJECT
 public:
  using FilesListing::FilesListing;

  int uploadDone() const { return uploadDone_; }
  int uploadTotal() const { return uploadTotal_; }

  // Operations. Each keeps the crumb it began in: its destination is fixed at its start and an
  // in-place edit lands in that crumb's listing. Control-command failures reach done unchanged.
  // The local path of the file: an offline copy when one matches, else a fresh open copy.
  void download(const Node& node, Then<QString> done);
  // A shortcut's target (from "node_info"), else the node itself.
  void resolve(const Node& node, Then<Node> done);
  // download, then the host opens the file with its default application; the host's failure,
  // or its refusal (the opener's message), is a failure of kind Host.
  void openFile(const Node& node, Then<Done> done);
  // download, then the host's Quick Look panel shows it.
  void quickLook(const Node& node, Then<Done> done);
  // The names the server gave the files sent, in order (a taken name gets another one).
  void upload(const QStringList& paths, Then<QStringList> done);
  void createFolder(const QString& name, Then<Done> done);
  void rename(const Node& node, const QString& name, Then<Done> done);
  // The name the server gave the node in its new folder (a taken name gets another one).
  void moveTo(const Node& node, const QString& parentId, Then<QString> done);
  // The name of the copy.
  void copyTo(const Node& node, const QString& parentId, Then<QString> done);
  void createShortcut(const Node& node, const QString& parentId, Then<QString> done);
  void copyToDrive(const Node& node, Then<QString> done);
  // Into the server's trash; an external entry is deleted.
  void deleteNode(const Node& node, Then<Done> done);
  void deleteForever(const Node& node, Then<Done> done);
  void restore(const Node& node, Then<Done> done);
  // Asks for the node again ("node_info") and lays the answer over its row in the open folder.
  void reloadNode(const Node& node, Then<Done> done);
  void emptyTrash(Then<TrashCounts> done);
  void setFavorite(const Node& node, bool on, Then<Done> done);
  void decline(const Node& node, Then<Done> done);
  void bulk(const QString& op, const QStringList& ids, const BulkArgs& args, Then<BulkCounts> done);

 private:
  void call(const QString& command, const Params& params,
            std::function<void(const QJsonObject&)> ok, std::function<void(const Failure&)> failed);
  void fetchOpenCopy(const Node& node, Then<QString> done);
  void handOver(const Node& node, bool preview, Then<Done> done);
  void sendNext(const Crumb& crumb, const QStringList& paths, QStringList sent,
                Then<QStringList> done);
  void placeInto(const QString& command, const Node& node, const QString& parentId,
                 Then<QString> done);
  std::function<void(const QJsonObject&)> reloading(const Crumb& crumb, Then<Done> done);
  std::function<void(const QJsonObject&)> dropping(const Node& node, Then<Done> done);
  Failure refusedName() const;

  int uploadDone_ = 0;
  int uploadTotal_ = 0;
  // Uploads under way; the counters rest once none runs.
  int uploads_ = 0;
};

// "telemetry_event" for a node; failures are swallowed.
void reportFileEvent(AppState& app, const QString& type, const Node& node,
                     const std::optional<QString>& target = std::nullopt);

}  // namespace app
