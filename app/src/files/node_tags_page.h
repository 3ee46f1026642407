#pragma once

// The tags of one node: every tag of the organisation with a mark on those attached to the node;
// a tap attaches or detaches one, and a new tag is created and attached at once.

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

#include "ui/adaptive_page.h"

namespace app {

class AppState;

class NodeTagsPage : public AdaptivePage {
  Q_OBJECT
 public:
  NodeTagsPage(AppState& app, const QJsonObject& node, bool macStyle, const QString& back = {},
               LFn l = {});

  // None until the first successful load.
  const std::optional<QList<QJsonObject>>& tags() const { return tags_; }
  const QList<QJsonObject>& mine() const { return mine_; }
  const QStringList& palette() const { return palette_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }

 protected:
  void render() override;

 private:
  void load();
  void toggle(const QJsonValue& id);
  // Sends the whole list of ids to keep attached; done gets the outcome.
  void attach(const QStringList& ids, std::function<void(Result<Done>)> done);
  void create();
  void setBusy(bool busy);
  bool attached(const QJsonValue& id) const;
  QStringList mineIds() const;
  QString nodeId() const;

  AppState& app_;
  QJsonObject node_;
  QString back_;
  std::optional<QList<QJsonObject>> tags_;
  QList<QJsonObject> mine_;
  QStringList palette_;
  bool busy_ = false;
  std::optional<QString> error_;
};

// Shows the tags page of the node over the context; done runs when it has closed.
void openNodeTags(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                  bool macStyle, std::function<void()> done = {});

}  // namespace app
