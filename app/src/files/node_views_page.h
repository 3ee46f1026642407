#pragma once

// Two small pages of one node: who has viewed it, how often and when last; and which of its
// changes the user is told about, and how.

#include <QJsonObject>
#include <QList>
#include <QPointer>

#include <functional>
#include <optional>

#include "ui/adaptive_page.h"

namespace app {

class AppState;

class NodeViewsPage : public AdaptivePage {
  Q_OBJECT
 public:
  NodeViewsPage(AppState& app, const QJsonObject& node, bool macStyle, const QString& back = {},
                LFn l = {});

  // None until the first successful load.
  const std::optional<QList<QJsonObject>>& views() const { return views_; }
  const std::optional<QString>& error() const { return error_; }

 protected:
  void render() override;

 private:
  AppState& app_;
  QString back_;
  std::optional<QList<QJsonObject>> views_;
  std::optional<QString> error_;
};

class SubscriptionPage : public AdaptivePage {
  Q_OBJECT
 public:
  SubscriptionPage(AppState& app, const QJsonObject& node, bool macStyle, const QString& back = {},
                   LFn l = {});

  // None until the first successful load.
  const std::optional<QList<QJsonObject>>& events() const { return events_; }
  const QList<QJsonObject>& channels() const { return channels_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }

 protected:
  void render() override;

 private:
  enum class Side { Event, Channel };
  struct Moved {
    Side side;
    qsizetype index;
    QJsonValue before;
  };
  QJsonObject& record(Side side, qsizetype index);
  void restore(const QList<Moved>& moved);
  // The user flipped the switch of one record.
  void flip(Side side, qsizetype index, bool on);
  QString channelName(const QJsonObject& channel) const;

  AppState& app_;
  QString nodeId_;
  QString back_;
  std::optional<QList<QJsonObject>> events_;
  QList<QJsonObject> channels_;
  bool busy_ = false;
  std::optional<QString> error_;
};

// Show the page of the node over the context; done runs when it has closed.
void openNodeViews(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                   bool macStyle, std::function<void()> done = {});
void openSubscription(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                      bool macStyle, std::function<void()> done = {});

}  // namespace app
