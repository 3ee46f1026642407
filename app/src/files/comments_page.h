#pragma once

// The comments on one file or folder: every comment the server has, a field under the list to
// write a new one, and the user's own comments to edit or delete.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "ui/adaptive_page.h"

class QAbstractButton;

namespace app {

class AppState;
class MacSpinner;
class MacTextField;

class CommentsPage : public AdaptivePage {
  Q_OBJECT
 public:
  // back: the title of the page it was opened from.
  CommentsPage(AppState& app, const QJsonObject& node, bool macStyle, const QString& back = {},
               LFn l = {});

  // Fetches every page of the comments anew (what pulling the list down does).
  void reload();
  // None until the first load succeeded.
  const std::optional<QList<QJsonObject>>& comments() const { return comments_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool loading() const { return loading_ != 0; }

 protected:
  void render() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Load;
  void fetch(const std::shared_ptr<Load>& load, const std::optional<QString>& cursor);
  void send();
  void own(const QJsonObject& comment);
  void edit(const QJsonObject& comment);
  void remove(const QJsonObject& comment);
  void showSendState();
  QWidget* commentRow(const QJsonObject& comment, const QString& key);
  QString nodeId() const;

  AppState& app_;
  QJsonObject node_;
  QString back_;
  std::optional<QList<QJsonObject>> comments_;
  std::optional<QString> error_;
  bool busy_ = false;
  // The number of the load running, 0 when none: only the newest one's answer counts.
  int loading_ = 0;
  int loads_ = 0;
  MacTextField* field_;
  QAbstractButton* sendButton_;
  MacSpinner* sendSpinner_;
};

// Shows the comments of the node over the context; done runs when the page has closed.
void openComments(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                  bool macStyle, std::function<void()> done = {});

}  // namespace app
