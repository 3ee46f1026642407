#pragma once

// The "Storage" page: connects the open instance to a server and signs its storages in (password
// with a second factor, single sign-on and the browser form through the web sign-in, a pairing
// link or code), signs out, gives up a storage that is not signed in, confirms a pending pairing
// link, offers the organisation's certificate when the server's is not trusted, and carries the
// servers group and the build label at its foot.

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "result.h"

namespace app {

class AppState;
class ClockTimer;
class L;
class MacButton;
class MacGroup;
class MacLabel;
class MacPage;
class MacRow;
class MacServersGroup;
class MacTextField;
class WebSession;

// What the page reaches outside the window through; tests replace them.
struct StoragePageHooks {
  // Makes the browser session of one web sign-in; none: the in-app QtWebEngine window.
  std::function<std::unique_ptr<WebSession>()> webSession;
  // Lets the user add the organisation's certificate; none: macAddCertificate.
  std::function<void(QWidget* context, AppState& state, std::function<void(bool added)> done)>
      addCertificate;
};

class MacStoragePage : public QWidget {
  Q_OBJECT
 public:
  explicit MacStoragePage(AppState& state, QWidget* parent = nullptr, StoragePageHooks hooks = {});
  ~MacStoragePage() override;

 private:
  using Done = std::function<void(Result<app::Done>)>;
  using Action = std::function<void(Done)>;
  struct Block;

  void render();
  void renderPairLink(const L& l);
  void renderAddForm(const L& l, bool shown);
  void renderBlocks(const L& l, const QList<QJsonObject>& storages);
  void renderBlock(const L& l, Block& block, const QJsonObject& storage);
  // The parts of a block renderBlock fills in, as makeBlock's parts made them.
  void renderHead(Block& b, const QJsonObject& storage);
  void renderPairingByCode(const L& l, Block& b);
  void renderPasswordForm(const L& l, Block& b, const QJsonObject& storage, const QString& key,
                          const std::optional<QString>& error);
  void renderBrowserRow(const L& l, Block& b);
  void renderCodeForm(const L& l, Block& b, const std::optional<QString>& error);
  void renderWaitingRows(const L& l, Block& b, const QString& key);
  // A storage's block and its parts, made once; renderBlock fills them in.
  Block* makeBlock(const QString& key);
  void makeHead(Block& b, const QString& key);
  void makePairingByCode(Block& b, const QString& key);
  void makeSignIn(Block& b, const QString& key);
  void makePasswordForm(Block& b, const QString& key);
  void makeBrowserRow(Block& b, const QString& key);
  void makeCodeForm(Block& b, const QString& key);
  void makeWaitingRows(Block& b);
  std::function<void()> withStorage(const QString& key,
                                    std::function<void(const QJsonObject&)> body);
  // A field showing one of the page's texts; every field of the same text follows it.
  MacTextField* makeField(const QString& key, QString* value, int glyph);
  void shareText(const QString& typed, QString* value);
  void setShared(QString* value, const QString& typed);
  std::optional<QString> errorText(const L& l) const;

  void _run(Action action);
  void _fail(const Failure& error);
  void _addStorage(Done done);
  void _signIn(const QJsonObject& storage, Done done);
  void _outcome(const QJsonObject& storage, const QJsonObject& reply, Done done);
  void _confirm(const QJsonObject& storage, Done done);
  void _connectByCode(const QJsonObject& storage, Done done);
  void _webLogin(const QJsonObject& storage, const std::optional<QString>& provider,
                 const std::optional<QString>& address, Done done);
  void tick();
  const QJsonObject* storageOf(const QString& key) const;

  AppState& state_;
  StoragePageHooks hooks_;
  std::unique_ptr<WebSession> webSession_;

  // The page's own state.
  QString address_, login_, password_, tenant_, code_, pairing_;
  std::optional<QJsonObject> pending_;
  bool busy_ = false;
  std::optional<Failure> lastError_;
  qint64 secondsLeft_ = 0;
  std::unique_ptr<ClockTimer> countdown_;
  bool loginPrefilled_ = false;
  QList<QJsonObject> storages_;

  // The views, made once and updated in place; a storage's views by its key.
  MacPage* page_ = nullptr;
  MacGroup* pairGroup_ = nullptr;
  MacRow* pairRow_ = nullptr;
  MacButton* pairCancel_ = nullptr;
  MacButton* pairConnect_ = nullptr;
  MacGroup* addGroup_ = nullptr;
  MacTextField* addAddress_ = nullptr;
  MacTextField* addTenant_ = nullptr;
  QWidget* addError_ = nullptr;
  MacLabel* addErrorText_ = nullptr;
  MacButton* addCa_ = nullptr;
  MacButton* add_ = nullptr;
  QHash<QString, Block*> blocks_;
  QList<QString> order_;
  QWidget* blocksBox_ = nullptr;
  MacServersGroup* servers_ = nullptr;
  MacLabel* build_ = nullptr;
  QList<QPair<QPointer<MacTextField>, QString*>> fields_;
};

}  // namespace app
