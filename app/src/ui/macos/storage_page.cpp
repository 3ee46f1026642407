/*
 * Draws the storage page and carries out its actions: adding a server, signing in and out, and
 * pairing by link or code. Widgets are built once with empty texts; render() then reads the state
 * and sets texts, visibility and enabled flags, so a change to the state or to the page's own
 * fields shows up after the next render(). Each storage key has a block of widgets, while typed
 * values live in strings of the page that the fields of several blocks share. Requests such as
 * sign-in go through _run(), which marks the page busy, drops the last error and waits for the
 * action to call its Done; an action that never calls it leaves the buttons disabled. A reply to a
 * password or a code goes to _outcome(), which finishes, moves to the browser or asks for a code.
 */
#include "ui/macos/storage_page.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

#include "display.h"
#include "state.h"
#include "ui/desktop_login.h"
#include "ui/macos/network.h"
#include "ui/macos/widgets.h"
#include "ui/macos/widgets_storage_picture.h"
#include "ui/macos/window_base.h"
#include "ui/servers_section.h"

namespace app {

namespace {

// The page's own metrics; the shared ones are named in widgets_style.h.
// A padded row (a group's row holding a form or a line of widgets): its padding above and below;
// at the sides it is any row's.
constexpr int kPaddedRowY = 8;
// The storage's row: padded a little more, the gap between its parts, its brand icon (and the
// badge standing in for a missing one), the gap between its title and subtitle and their lines.
constexpr int kHeadRowY = 10;
constexpr int kHeadGap = 12;
constexpr int kBrandIcon = 44;
constexpr int kBrandBadge = 40;
constexpr int kHeadTitleGap = 2;
constexpr int kHeadTextLines = 1;
// A line of widgets (a field and its button, a form's buttons), the lines of a form, and the room
// above a form's buttons.
constexpr int kLineGap = 8;
constexpr int kFormGap = 8;
constexpr int kFormButtonsAbove = 2;
// The pairing confirmation's buttons, set off from the row's text.
constexpr int kPairButtonsInset = 8;
// A form's red warning line: its glyph and the gap after it.
constexpr int kWarningGlyph = 13;
constexpr int kWarningGap = 6;
// The browser sign-in's text above its button; the waiting line's clock.
constexpr int kBrowserGap = 10;
constexpr int kWaitingGlyph = 14;

// A missing key, a null and a value of another type all give an empty string, so callers need only
// test isEmpty(). A number gives an empty string too, which is why storage keys are read with
// textForm() instead.
QString text(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// Just a JSON true counts. A missing value, null, 1 or the string "true" means signed out, and the
// block then offers sign-in.
bool signedIn(const QJsonObject& storage) {
  const QJsonValue value = storage.value(QStringLiteral("logged_in"));
  return value.isBool() && value.toBool();
}

// A value that is not an array gives an empty list, and an entry that is not an object becomes an
// empty one, whose kind matches nothing the callers look for.
QList<QJsonObject> methodsOf(const QJsonObject& storage) {
  QList<QJsonObject> out;
  for (const QJsonValue& method : storage.value(QStringLiteral("login_methods")).toArray())
    out << method.toObject();
  return out;
}

// One entry of this kind is enough. The answer chooses between the password form and the browser
// row in renderBlock().
bool hasPasswordMethod(const QJsonObject& storage) {
  for (const QJsonObject& method : methodsOf(storage))
    if (text(method, "kind") == QStringLiteral("password")) return true;
  return false;
}

// Looks at the storage's record, not at what the user has typed, so the field does not vanish
// while it is being filled in. _signIn() checks the typed value separately.
bool tenantMissing(const QJsonObject& storage) {
  return storage.value(QStringLiteral("tenant_required")).toBool() &&
         text(storage, "tenant").isEmpty();
}

// The line "Sign-in failed" and the waiting line belong to this storage when the core's sign-in
// names no storage or names it.
bool concerns(const QJsonObject& login, const QString& key) {
  // value() gives undefined for an absent key, so an absent and a null storage_key both match
  // whichever storage is asked about. With storage_key "a", the lines appear in block "a" alone.
  const QJsonValue named = login.value(QStringLiteral("storage_key"));
  return named.isUndefined() || named.isNull() || textForm(named) == key;
}

// A padded row of a group holding one widget or a layout.
QWidget* paddedRow(QWidget* parent, QLayout* inner) {
  // Adding the inner layout to one that is already installed on the row makes the row the parent
  // of the widgets inside. The form builders can therefore create their fields and labels without
  // a parent.
  auto* row = new QWidget(parent);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(mac::kRowPaddingX, kPaddedRowY, mac::kRowPaddingX, kPaddedRowY);
  layout->addLayout(inner);
  return row;
}

// The layout has no owner until it is added to another layout or set on a widget. The margins are
// cleared because a layout set directly on a widget, as in errorLine(), would otherwise take the
// style's default ones.
QHBoxLayout* hbox(int spacing = kLineGap) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The red warning line of a form.
QWidget* errorLine(QWidget* parent, MacLabel** label) {
  // The label is handed back through the pointer so that drawing can change its text later. The
  // parent may be null, since the layout that receives the box adopts it.
  auto* line = hbox(kWarningGap);
  line->addWidget(new MacGlyphView(MacGlyph::WarningFill, kWarningGlyph, QColor::fromRgba(kMacRed)),
                  0, Qt::AlignTop);
  *label = new MacLabel({}, MacTextStyle::Body);
  (*label)->setColor(QColor::fromRgba(kMacRed));
  // The label takes the width left over by the glyph.
  line->addWidget(*label, 1);
  auto* box = new QWidget(parent);
  box->setLayout(line);
  return box;
}

}  // namespace

// The widgets of one storage, kept so that drawing can reach them. The record owns none of them:
// they are descendants of box and go when it is deleted, while the record has to be deleted
// separately.
struct MacStoragePage::Block {
  QWidget* box = nullptr;
  // The storage's row.
  MacGroup* head = nullptr;
  BrandIcon* icon = nullptr;
  MacLabel* title = nullptr;
  MacLabel* subtitle = nullptr;
  MacButton* signOut = nullptr;
  MacStatusPill* pill = nullptr;
  MacButton* changeServer = nullptr;
  // Sign-in by a pairing link or code.
  MacGroup* qr = nullptr;
  MacTextField* pairField = nullptr;
  MacButton* pairConnect = nullptr;
  // Sign-in.
  MacGroup* signIn = nullptr;
  // loginRow, passwordRow and tenantRow point at the same widgets as login, password and tenant.
  // They are the handles used for showing and hiding.
  QWidget* loginRow = nullptr;
  MacTextField* login = nullptr;
  QWidget* passwordRow = nullptr;
  MacTextField* password = nullptr;
  QWidget* tenantRow = nullptr;
  MacTextField* tenant = nullptr;
  QWidget* errorRow = nullptr;
  MacLabel* errorText = nullptr;
  QWidget* passwordForm = nullptr;
  QHBoxLayout* ssoLayout = nullptr;
  QList<MacButton*> sso;
  // The providers the present sso buttons were made for, in the same order as the buttons. Drawing
  // compares it with the storage's list to tell whether the buttons still fit.
  QStringList ssoProviders;
  MacButton* submit = nullptr;
  QWidget* browserRow = nullptr;
  MacLabel* browserText = nullptr;
  MacButton* browser = nullptr;
  QWidget* codeRow = nullptr;
  MacLabel* codeText = nullptr;
  MacLabel* codeHint = nullptr;
  MacTextField* code = nullptr;
  QWidget* codeErrorRow = nullptr;
  MacLabel* codeErrorText = nullptr;
  MacButton* back = nullptr;
  MacButton* confirm = nullptr;
  QWidget* waitingRow = nullptr;
  MacLabel* waitingText = nullptr;
  QWidget* failureRow = nullptr;
  MacLabel* failureText = nullptr;
};

MacStoragePage::MacStoragePage(AppState& state, QWidget* parent, StoragePageHooks hooks)
    : QWidget(parent), state_(state), hooks_(std::move(hooks)) {
  // Hooks the caller left empty get the real implementations. window() is asked for when a session
  // is made and not here, because the page may not have been put into its window yet.
  if (!hooks_.webSession)
    hooks_.webSession = [this] {
      return std::make_unique<WebEngineSession>(state_.clock(), window());
    };
  if (!hooks_.addCertificate) hooks_.addCertificate = macAddCertificate;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  page_ = new MacPage({}, this);
  page_->setObjectName(QStringLiteral("storage-page"));
  outer->addWidget(page_);

  // 1. The pairing confirmation.
  pairGroup_ = new MacGroup;
  pairGroup_->setObjectName(QStringLiteral("pair-link"));
  pairRow_ = new MacRow;
  auto* pairButtons = new QWidget;
  auto* pairLayout = hbox();
  pairLayout->setContentsMargins(kPairButtonsInset, 0, 0, 0);
  pairCancel_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Large,
                              [this] { state_.setPendingPairLink({}); });
  pairCancel_->setObjectName(QStringLiteral("pair-link-cancel"));
  pairConnect_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, [this] {
    // Within the class, Done is the callback an action must call, and app::Done is the empty
    // success value passed to it. The state's callback carries no result here, so this run always
    // ends as a success.
    _run([this](Done done) {
      state_.confirmPendingPairLink([done = std::move(done)] { done(app::Done{}); });
    });
  });
  pairConnect_->setObjectName(QStringLiteral("pair-link-connect"));
  pairLayout->addWidget(pairCancel_);
  pairLayout->addWidget(pairConnect_);
  pairButtons->setLayout(pairLayout);
  pairRow_->setTrailing(pairButtons);
  pairGroup_->addRow(pairRow_);
  page_->addContent(pairGroup_);

  // 2. The add-server form.
  addGroup_ = new MacGroup;
  addGroup_->setObjectName(QStringLiteral("storage-add"));
  addAddress_ = makeField(QStringLiteral("storage-add-server"), &address_, int(MacGlyph::Globe));
  // Bound to the same string as the organisation field of the sign-in forms, so what is typed here
  // is already filled in when the new storage's block appears.
  addTenant_ = makeField(QStringLiteral("storage-add-tenant"), &tenant_, int(MacGlyph::Building));
  auto* fields = new QVBoxLayout;
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(kFormGap);
  fields->addWidget(addAddress_);
  fields->addWidget(addTenant_);
  addError_ = errorLine(nullptr, &addErrorText_);
  addError_->setObjectName(QStringLiteral("storage-add-error"));
  fields->addWidget(addError_);
  auto* addButtons = hbox();
  addButtons->addStretch(1);
  addCa_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Large, [this] {
    _run([this](Done done) {
      hooks_.addCertificate(this, state_,
                            [this, alive = QPointer<MacStoragePage>(this), done](bool added) {
                              // Ends the first run before the retry begins. In the other order,
                              // the end of the first run would clear busy_ and enable the buttons
                              // while the retry was still under way.
                              done(app::Done{});
                              // The page may have been destroyed by the time the certificate hook
                              // answers, or by the call to done. The retry reads the address and
                              // organisation afresh from the page's strings.
                              if (added && alive)
                                _run([this](Done again) { _addStorage(std::move(again)); });
                            });
    });
  });
  addCa_->setObjectName(QStringLiteral("login-add-ca"));
  add_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large,
                       [this] { _run([this](Done done) { _addStorage(std::move(done)); }); });
  add_->setObjectName(QStringLiteral("storage-add-button"));
  addButtons->addWidget(addCa_);
  addButtons->addWidget(add_);
  fields->addSpacing(kFormButtonsAbove);
  fields->addLayout(addButtons);
  addGroup_->addRow(paddedRow(addGroup_, fields));
  page_->addContent(addGroup_);

  // 3. The storages.
  blocksBox_ = new QWidget;
  auto* blocksLayout = new QVBoxLayout(blocksBox_);
  blocksLayout->setContentsMargins(0, 0, 0, 0);
  blocksLayout->setSpacing(0);
  page_->addContent(blocksBox_);

  // 5. The build label (the servers group goes above it once the state has a registry).
  build_ = new MacLabel({}, MacTextStyle::Caption);
  build_->setObjectName(QStringLiteral("storage-build"));
  build_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  page_->addContent(build_);

  // Any change of the state redraws the whole page. The direct call draws the state as it stands
  // now, without waiting for the next signal.
  connect(&state_, &AppState::changed, this, &MacStoragePage::render);
  render();
}

// The widgets of a block go with the page; the records naming them go here.
MacStoragePage::~MacStoragePage() {
  qDeleteAll(blocks_);
}

// Ties a field to one of the page's strings. value must point at a member of the page, because the
// callback and fields_ keep the pointer. A field made later, for a newly listed storage, starts
// with the text already typed in the others.
MacTextField* MacStoragePage::makeField(const QString& key, QString* value, int glyph) {
  auto* field = new MacTextField;
  field->setObjectName(key);
  field->setGlyph(MacGlyph(glyph));
  field->setText(*value);
  field->setOnChanged([this, value](const QString& typed) { shareText(typed, value); });
  fields_.append({field, value});
  return field;
}

void MacStoragePage::shareText(const QString& typed, QString* value) {
  *value = typed;
  // Fields are matched by the address of their string, not by its content: two fields that happen
  // to hold the same text but belong to different strings stay independent. The null check skips
  // fields deleted along with their block.
  for (const auto& [field, shown] : fields_)
    if (field && shown == value) field->setText(typed);
}

// The same path as typing, for values set by the code: the prefilled login, and the password and
// codes cleared after use. Assigning the string directly would leave the old text in the fields.
void MacStoragePage::setShared(QString* value, const QString& typed) {
  shareText(typed, value);
}

// Worded anew at each drawing from the stored failure and the seconds left, so the text can follow
// the countdown.
std::optional<QString> MacStoragePage::errorText(const L& l) const {
  if (!lastError_) return std::nullopt;
  return loginErrorText(l, *lastError_, secondsLeft_);
}

// The pointer leads into storages_, which render() replaces. Copy the object before anything that
// may draw; _run() draws first, so its callers capture the storage by value.
const QJsonObject* MacStoragePage::storageOf(const QString& key) const {
  for (const QJsonObject& storage : storages_)
    if (textForm(storage.value(QStringLiteral("key"))) == key) return &storage;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Drawing

void MacStoragePage::render() {
  // The steps share one snapshot of the storages. It is stored before anything is drawn because
  // the buttons look up their storage in it when clicked.
  const L& l = windowL(state_);
  storages_ = state_.storages();
  // The prefill is tried once, when a storage is first listed. The flag is set even if a login was
  // already typed, so a user who empties the field later does not find it filled again.
  if (!loginPrefilled_ && !storages_.isEmpty()) {
    loginPrefilled_ = true;
    if (login_.isEmpty()) setShared(&login_, lastLoginUser(storages_.first()).value_or(QString()));
  }
  page_->setTitle(l.pick("Storage", "Хранилище"));
  renderPairLink(l);
  renderAddForm(l, storages_.isEmpty());
  renderBlocks(l, storages_);
  // The state may have no server registry at first, so this is tried at each drawing until it
  // succeeds once. Failures from the group go straight to _fail(), without the busy state of a
  // run.
  if (!servers_ && state_.servers()) {
    servers_ = new MacServersGroup(state_, [this](const Failure& error) { _fail(error); });
    // The build label is the last item, so its index is the count less one. With the pairing
    // group, the add form, the blocks and the label the count is 4; the group goes in at 3 and the
    // label moves to 4.
    page_->insertContent(page_->contentCount() - 1, servers_);
  }
  build_->setText(buildLabel(l));
}

void MacStoragePage::renderPairLink(const L& l) {
  // The state keeps a dropped link as an empty address.
  const bool pending = state_.pendingPairLink() && !state_.pendingPairLink()->isEmpty();
  pairGroup_->setVisible(pending);
  if (!pending) return;
  pairGroup_->setHeader(l.pick("Connect this device?", "Подключить это устройство?"));
  // A link that names a server twice could show one and sign in to the other: it is not offered.
  const std::optional<QString> repeated = state_.pendingPairRepeatedKey();
  QString line;
  if (repeated) {
    line = l.pick("This link names «%1» more than once and cannot be used.",
                  "В ссылке «%1» указан больше одного раза, ею нельзя воспользоваться.")
               .arg(*repeated);
  } else {
    line = l.pick("Sign in to ", "Войти на ") + state_.pendingPairServer();
    // The login is added when the link names one, so the user sees which account the device would
    // be joined to before confirming.
    if (const auto login = state_.pendingPairLogin()) line += l.pick(" as ", " как ") + *login;
  }
  pairRow_->setTitle(line);
  pairCancel_->setText(l.pick(texts::kCancel));
  pairConnect_->setText(l.pick(texts::kConnect));
  // Cancel stays available for a link that names something twice, so it can still be dismissed.
  pairConnect_->setVisible(!repeated);
  pairConnect_->setEnabled(!busy_);
}

void MacStoragePage::renderAddForm(const L& l, bool shown) {
  // A hidden form keeps its old texts. That does no harm, because showing it again passes through
  // this method, which refreshes them.
  addGroup_->setVisible(shown);
  if (!shown) return;
  addGroup_->setHeader(l.pick("Skerry server address", "Адрес сервера Skerry"));
  addGroup_->setFooter(
      l.pick("Tenant (if the server has several)", "Организация (если на сервере их несколько)"));
  addAddress_->setPlaceholder(QStringLiteral("https://files.example.com"));
  addTenant_->setPlaceholder(l.pick(texts::kOrganization));
  // The sign-in blocks show the same lastError_. The two places do not compete, as this form is
  // visible just when there are no storages and hence no blocks.
  const auto error = errorText(l);
  addError_->setVisible(error.has_value());
  addErrorText_->setText(error.value_or(QString()));
  // Offered after a failure that isUntrusted() recognises. Starting a run clears lastError_, so
  // the button disappears once pressed and returns if the retry fails in the same way.
  addCa_->setVisible(lastError_ && isUntrusted(*lastError_));
  addCa_->setText(l.pick("Add organisation certificate", "Добавить сертификат организации"));
  addCa_->setEnabled(!busy_);
  add_->setText(l.pick(texts::kAdd));
  add_->setEnabled(!busy_);
}

// Matches the blocks to the listed storages, then draws each one. Blocks of storages that stay are
// reused, so their widgets survive a change in the list.
void MacStoragePage::renderBlocks(const L& l, const QList<QJsonObject>& storages) {
  QList<QString> keys;
  for (const QJsonObject& storage : storages)
    keys << textForm(storage.value(QStringLiteral("key")));
  // With the same keys in the same order the layout is left alone, which is the case for redraws
  // caused by a countdown tick or a busy change. Going from a, b to b, c deletes block a, takes b
  // out of the layout, makes c, and adds b and c in that order.
  if (keys != order_) {
    auto* layout = static_cast<QVBoxLayout*>(blocksBox_->layout());
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (!keys.contains(it.key())) {
        // Deleting the box removes its widgets from the page. It comes before the record, since
        // the record holds the pointer to it.
        delete it.value()->box;
        delete it.value();
        it = blocks_.erase(it);
      } else {
        // Just the layout lets go of the box; the widget stays a child of blocksBox_ and is added
        // back below in its new place.
        layout->removeWidget(it.value()->box);
        ++it;
      }
    }
    // Deleted fields leave null pointers behind. Dropping those entries has to follow the
    // deletions above, and keeps the list from growing as storages come and go.
    fields_.removeIf([](const auto& link) { return link.first.isNull(); });
    for (const QString& key : keys) {
      Block* block = blocks_.value(key);
      if (!block) block = blocks_.insert(key, makeBlock(key)).value();
      layout->addWidget(block->box);
      // Shown now, not on the layout's later turn, so the page is whole after each drawing.
      block->box->show();
    }
    order_ = keys;
  }
  // keys was filled from storages in the same order, so one index serves both. By now each key has
  // a block: either the order was unchanged or the loop above made the missing ones.
  for (int i = 0; i < storages.size(); ++i) renderBlock(l, *blocks_.value(keys[i]), storages[i]);
}

// Every action finds the storage again by its key when it runs.
std::function<void()> MacStoragePage::withStorage(const QString& key,
                                                  std::function<void(const QJsonObject&)> body) {
  // If the storage has left the list by the time of the click, nothing happens. Holding the key
  // rather than the record also means the body gets the current data, not the data from when the
  // block was built.
  return [this, key, body = std::move(body)] {
    if (const QJsonObject* storage = storageOf(key)) body(*storage);
  };
}

// Builds the widgets without texts or visibility; renderBlock() has to follow before the block is
// fit to be seen.
MacStoragePage::Block* MacStoragePage::makeBlock(const QString& key) {
  auto* b = new Block;
  b->box = new QWidget(blocksBox_);
  b->box->setObjectName(QStringLiteral("storage-") + key);
  auto* boxLayout = new QVBoxLayout(b->box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->setSpacing(0);
  makeHead(*b, key);
  boxLayout->addWidget(b->head);
  makePairingByCode(*b, key);
  boxLayout->addWidget(b->qr);
  makeSignIn(*b, key);
  boxLayout->addWidget(b->signIn);
  return b;
}

// The storage's row: its icon, name and address, and what it offers (sign out, change server).
void MacStoragePage::makeHead(Block& b, const QString& key) {
  b.head = new MacGroup;
  auto* head = hbox(kHeadGap);
  b.icon = new BrandIcon(
      {}, kBrandIcon, new MacBadgeIcon(MacGlyph::Cloud, QColor::fromRgba(kMacGrey), kBrandBadge));
  head->addWidget(b.icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(kHeadTitleGap);
  b.title = new MacLabel({}, MacTextStyle::Emphasized);
  b.title->setMaxLines(kHeadTextLines);
  b.subtitle = new MacLabel({}, MacTextStyle::Caption);
  b.subtitle->setMaxLines(kHeadTextLines);
  texts->addWidget(b.title);
  texts->addWidget(b.subtitle);
  head->addLayout(texts, 1);
  b.signOut = new MacButton(
      {}, MacButtonKind::Secondary, MacButtonSize::Regular,
      withStorage(key, [this](const QJsonObject& storage) {
        // storage is captured by value because _run() draws before it starts the action, and
        // drawing replaces the list that the reference points into.
        _run([this, storage](Done done) {
          state_.call(
              QStringLiteral("logout"),
              {{QStringLiteral("storage_key"), storage.value(QStringLiteral("key"))}}, this,
              [done](const Reply& reply) { reply ? done(app::Done{}) : done(reply.failure()); });
        });
      }));
  b.signOut->setObjectName(QStringLiteral("storage-sign-out"));
  b.pill = new MacStatusPill({}, QColor::fromRgba(kMacGrey));
  b.changeServer = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                                 withStorage(key, [this](const QJsonObject& storage) {
                                   _run([this, storage](Done done) {
                                     state_.changeServer(storage, this, [done](const Reply& reply) {
                                       reply ? done(app::Done{}) : done(reply.failure());
                                     });
                                   });
                                 }));
  b.changeServer->setObjectName(QStringLiteral("change-server"));
  head->addWidget(b.signOut, 0, Qt::AlignVCenter);
  head->addWidget(b.pill, 0, Qt::AlignVCenter);
  head->addWidget(b.changeServer, 0, Qt::AlignVCenter);
  auto* headRow = paddedRow(b.head, head);
  // paddedRow() has set 8 above and below; this row takes 10 and keeps the same sides.
  headRow->layout()->setContentsMargins(mac::kRowPaddingX, kHeadRowY, mac::kRowPaddingX, kHeadRowY);
  b.head->addRow(headRow);
}

// Sign-in by a pairing code typed or pasted: the field and its button.
void MacStoragePage::makePairingByCode(Block& b, const QString& key) {
  b.qr = new MacGroup;
  b.qr->setObjectName(QStringLiteral("storage-qr"));
  auto* qr = hbox();
  // The fields of all blocks share pairing_, so a code pasted in one block shows in the others
  // too. The block whose button or field is used decides which storage it is sent for.
  b.pairField = makeField(QStringLiteral("login-pair-code"), &pairing_, int(MacGlyph::QrCode));
  b.pairField->setOnSubmit([this, key](const QString&) {
    if (const QJsonObject* storage = storageOf(key))
      _run([this, storage = *storage](Done done) { _connectByCode(storage, std::move(done)); });
  });
  b.pairConnect = new MacButton(
      {}, MacButtonKind::Secondary, MacButtonSize::Large,
      withStorage(key, [this](const QJsonObject& storage) {
        _run([this, storage](Done done) { _connectByCode(storage, std::move(done)); });
      }));
  b.pairConnect->setObjectName(QStringLiteral("login-pair-connect"));
  qr->addWidget(b.pairField, 1);
  qr->addWidget(b.pairConnect);
  b.qr->addRow(paddedRow(b.qr, qr));
}

// The sign-in group: each way of signing in is a row of its own, shown as the storage needs it.
void MacStoragePage::makeSignIn(Block& b, const QString& key) {
  b.signIn = new MacGroup;
  b.signIn->setObjectName(QStringLiteral("storage-sign-in"));
  makePasswordForm(b, key);
  makeBrowserRow(b, key);
  makeCodeForm(b, key);
  makeWaitingRows(b);
}

// The password form: one row, its parts shown as the storage needs them.
void MacStoragePage::makePasswordForm(Block& b, const QString& key) {
  // One action serves both the button and Enter in the password field, so the two cannot drift
  // apart. It takes the login, password and organisation from the page's strings when it runs.
  auto signInAction = withStorage(key, [this](const QJsonObject& storage) {
    _run([this, storage](Done done) { _signIn(storage, std::move(done)); });
  });
  auto* form = new QVBoxLayout;
  form->setSpacing(kFormGap);
  b.login = makeField(QStringLiteral("login-user"), &login_, int(MacGlyph::Person));
  b.loginRow = b.login;
  b.password = makeField(QStringLiteral("login-password"), &password_, int(MacGlyph::Padlock));
  b.password->setObscured(true);
  b.password->setOnSubmit([signInAction](const QString&) { signInAction(); });
  b.passwordRow = b.password;
  b.tenant = makeField(QStringLiteral("login-tenant"), &tenant_, int(MacGlyph::Building));
  b.tenantRow = b.tenant;
  b.errorRow = errorLine(nullptr, &b.errorText);
  b.errorRow->setObjectName(QStringLiteral("login-error"));
  auto* buttons = hbox();
  // Empty until renderPasswordForm() learns the storage's providers. The stretch after it keeps
  // those buttons at the left and the submit button at the right.
  b.ssoLayout = hbox();
  buttons->addLayout(b.ssoLayout);
  buttons->addStretch(1);
  b.submit = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, signInAction);
  b.submit->setObjectName(QStringLiteral("login-submit"));
  buttons->addWidget(b.submit);
  form->addWidget(b.login);
  form->addWidget(b.password);
  form->addWidget(b.tenant);
  form->addWidget(b.errorRow);
  form->addSpacing(kFormButtonsAbove);
  form->addLayout(buttons);
  b.passwordForm = paddedRow(b.signIn, form);
  b.signIn->addRow(b.passwordForm);
}

// Sign-in in the browser: what it does, and its button.
void MacStoragePage::makeBrowserRow(Block& b, const QString& key) {
  auto* browser = new QVBoxLayout;
  browser->setSpacing(kBrowserGap);
  b.browserText = new MacLabel;
  b.browser = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large,
                            withStorage(key, [this](const QJsonObject& storage) {
                              _run([this, storage](Done done) {
                                _webLogin(storage, std::nullopt, std::nullopt, std::move(done));
                              });
                            }));
  b.browser->setObjectName(QStringLiteral("login-browser"));
  browser->addWidget(b.browserText);
  browser->addWidget(b.browser, 0, Qt::AlignRight);
  b.browserRow = paddedRow(b.signIn, browser);
  b.signIn->addRow(b.browserRow);
}

// The second step of a sign-in: the code sent to the user, with a way back.
void MacStoragePage::makeCodeForm(Block& b, const QString& key) {
  // Shared by Enter in the code field and the confirm button. The challenge and the code are read
  // when it runs, not when the form is built.
  auto confirmAction = withStorage(key, [this](const QJsonObject& storage) {
    _run([this, storage](Done done) { _confirm(storage, std::move(done)); });
  });
  auto* codeForm = new QVBoxLayout;
  codeForm->setSpacing(kFormGap);
  b.codeText = new MacLabel;
  b.codeText->setObjectName(QStringLiteral("login-code-text"));
  b.codeHint = new MacLabel({}, MacTextStyle::Caption);
  b.code = makeField(QStringLiteral("login-code"), &code_, int(MacGlyph::Number));
  b.code->setAutofocus(true);
  b.code->setOnSubmit([confirmAction](const QString&) { confirmAction(); });
  auto* codeButtons = hbox();
  codeButtons->addStretch(1);
  b.back = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Large, [this] {
    // Dropping the pending step is all it takes to go back: without it renderBlock() chooses the
    // password form or the browser row again. The login and password are left as typed.
    pending_.reset();
    render();
  });
  b.back->setObjectName(QStringLiteral("login-back"));
  b.confirm = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, confirmAction);
  b.confirm->setObjectName(QStringLiteral("login-confirm"));
  codeButtons->addWidget(b.back);
  codeButtons->addWidget(b.confirm);
  codeForm->addWidget(b.codeText);
  codeForm->addWidget(b.codeHint);
  codeForm->addWidget(b.code);
  // A wrong or stale code says so under the field, or it cannot be told from a slow server.
  b.codeErrorRow = errorLine(nullptr, &b.codeErrorText);
  b.codeErrorRow->setObjectName(QStringLiteral("login-code-error"));
  codeForm->addWidget(b.codeErrorRow);
  codeForm->addLayout(codeButtons);
  b.codeRow = paddedRow(b.signIn, codeForm);
  b.signIn->addRow(b.codeRow);
}

// The lines of a sign-in under way elsewhere: waiting for it, and its failure.
void MacStoragePage::makeWaitingRows(Block& b) {
  auto* waiting = hbox(kLineGap);
  waiting->addWidget(new MacGlyphView(MacGlyph::Clock, kWaitingGlyph));
  b.waitingText = new MacLabel;
  waiting->addWidget(b.waitingText, 1);
  b.waitingRow = paddedRow(b.signIn, waiting);
  b.waitingRow->setObjectName(QStringLiteral("login-waiting"));
  b.signIn->addRow(b.waitingRow);
  b.failureText = new MacLabel;
  b.failureText->setColor(QColor::fromRgba(kMacRed));
  auto* failure = new QVBoxLayout;
  failure->addWidget(b.failureText);
  b.failureRow = paddedRow(b.signIn, failure);
  b.signIn->addRow(b.failureRow);
  b.failureRow->setObjectName(QStringLiteral("login-failed"));
}

// Chooses what one storage shows. A signed-in storage has its row with the sign-out button;
// otherwise the pairing field and one of three ways to sign in appear.
void MacStoragePage::renderBlock(const L& l, Block& b, const QJsonObject& storage) {
  const QString key = textForm(storage.value(QStringLiteral("key")));
  renderHead(b, storage);

  const bool in = signedIn(storage);
  b.signOut->setVisible(in);
  b.signOut->setText(l.pick("Sign out", "Выйти"));
  b.signOut->setEnabled(!busy_);
  b.pill->setVisible(!in);
  b.pill->setText(l.pick(texts::kNotSignedIn));
  b.changeServer->setVisible(!in);
  b.changeServer->setText(l.pick("Other server", "Другой сервер"));
  b.changeServer->setEnabled(!busy_);
  b.qr->setVisible(!in);
  b.signIn->setVisible(!in);
  // The hidden groups are not refreshed for a signed-in storage. After a sign-out the same method
  // runs on through the lines below and brings them up to date.
  if (in) return;

  renderPairingByCode(l, b);
  b.signIn->setHeader(l.pick(texts::kSignIn));
  // Exactly one of the three is true. A pending step wins and gives the code form; without one, a
  // listed password method gives the password form, and anything else gives the browser row.
  const bool password = !pending_ && hasPasswordMethod(storage);
  const bool browser = !pending_ && !password;
  const bool code = pending_.has_value();
  b.loginRow->setVisible(password);
  b.passwordRow->setVisible(password);
  b.tenantRow->setVisible(password && tenantMissing(storage));
  const auto error = errorText(l);
  b.errorRow->setVisible(password && error.has_value());
  b.passwordForm->setVisible(password);
  b.browserRow->setVisible(browser);
  b.codeErrorRow->setVisible(code && error.has_value());
  // Has to be read before the visibility is set. isHidden() tells whether the row itself was
  // hidden, regardless of whether its window is on screen. Focus moves just on the change from
  // hidden to shown; otherwise each redraw would pull it back from wherever the user had gone.
  const bool codeAppears = code && b.codeRow->isHidden();
  b.codeRow->setVisible(code);
  if (codeAppears) b.code->editor()->setFocus();
  if (password) renderPasswordForm(l, b, storage, key, error);
  if (browser) renderBrowserRow(l, b);
  if (code) renderCodeForm(l, b, error);
  renderWaitingRows(l, b, key);
}

void MacStoragePage::renderHead(Block& b, const QJsonObject& storage) {
  const QString server = stripScheme(text(storage, "server"));
  const QString title = text(storage, "title");
  b.icon->setStorage(storage);
  b.title->setText(brandTitle(storage, title.isEmpty() ? server : title));
  // Empty parts are left out together with their separator. A server shown as files.example.com
  // with organisation acme and no user gives "files.example.com  ·  acme".
  QStringList line{server};
  if (!text(storage, "tenant").isEmpty()) line << text(storage, "tenant");
  if (!text(storage, "user").isEmpty()) line << text(storage, "user");
  b.subtitle->setText(line.join(QStringLiteral("  ·  ")));
}

void MacStoragePage::renderPairingByCode(const L& l, Block& b) {
  b.qr->setHeader(l.pick("Sign in with QR code", "Войти по QR-коду"));
  b.qr->setFooter(l.pick(
      "On the Skerry website open Settings, choose Connect device and paste the link or code "
      "here.",
      "На сайте Skerry откройте «Настройки», выберите «Подключить устройство» и вставьте сюда "
      "ссылку или код."));
  b.pairField->setPlaceholder(l.pick("Link or code from the QR code", "Ссылка или код из QR-кода"));
  b.pairConnect->setText(l.pick(texts::kConnect));
  b.pairConnect->setEnabled(!busy_);
}

void MacStoragePage::renderPasswordForm(const L& l, Block& b, const QJsonObject& storage,
                                        const QString& key, const std::optional<QString>& error) {
  b.login->setPlaceholder(l.pick("Login or email", "Логин или почта"));
  b.password->setPlaceholder(l.pick(texts::kPassword));
  b.tenant->setPlaceholder(l.pick(texts::kOrganization));
  b.errorText->setText(error.value_or(QString()));
  b.submit->setText(l.pick(texts::kSignIn));
  // Also disabled while the server's retry delay runs: with 3 seconds left it stays off until the
  // ticks have brought the count to 0.
  b.submit->setEnabled(!busy_ && secondsLeft_ <= 0);
  // The single sign-on buttons, made again only when the providers change.
  QList<QJsonObject> sso;
  QStringList providers;
  for (const QJsonObject& method : methodsOf(storage)) {
    if (text(method, "kind") != QStringLiteral("sso")) continue;
    sso << method;
    // A method without an id is represented by its kind, so its provider is "sso". The two lists
    // grow together, so one index means the same method in both, and later in b.sso.
    providers << (text(method, "id").isEmpty() ? text(method, "kind") : text(method, "id"));
  }
  // Order counts as well: the same providers in another order are made again, which keeps the
  // buttons in step with the methods when their titles are set below.
  if (providers != b.ssoProviders) {
    qDeleteAll(b.sso);
    b.sso.clear();
    for (const QString& provider : providers) {
      auto* button = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Large,
                                   withStorage(key, [this, provider](const QJsonObject& storage) {
                                     _run([this, storage, provider](Done done) {
                                       _webLogin(storage, provider, std::nullopt, std::move(done));
                                     });
                                   }));
      button->setGlyph(MacGlyph::Building);
      button->setObjectName(QStringLiteral("login-sso-") + provider);
      b.ssoLayout->addWidget(button);
      button->show();
      b.sso << button;
    }
    b.ssoProviders = providers;
  }
  for (int i = 0; i < sso.size(); ++i) {
    const QString title = text(sso[i], "title");
    // Titles are set at each drawing, since they can change while the ids stay the same. A method
    // with id "corp" and no title reads "Sign in with corp".
    b.sso[i]->setText(title.isEmpty() ? l.pick("Sign in with ", "Войти через ") + text(sso[i], "id")
                                      : title);
    b.sso[i]->setEnabled(!busy_);
  }
}

void MacStoragePage::renderBrowserRow(const L& l, Block& b) {
  b.browserText->setText(
      l.pick("The server did not announce sign-in methods: sign in via the browser.",
             "Сервер не объявил способы входа: вход через браузер."));
  b.browser->setText(l.pick("Sign in with browser", "Войти через браузер"));
  b.browser->setEnabled(!busy_);
}

void MacStoragePage::renderCodeForm(const L& l, Block& b, const std::optional<QString>& error) {
  // pending_ must hold a step here; renderBlock() calls this just in that case. The server's own
  // message comes first. Without one, a "totp" step names the authenticator app whatever the
  // channel, then the "sms" channel names SMS, and anything else is taken as email.
  QString message = text(*pending_, "message");
  if (message.isEmpty()) {
    if (text(*pending_, "step") == QStringLiteral("totp"))
      message = l.pick("Enter the code from your authenticator app",
                       "Введите код из приложения-аутентификатора");
    else if (text(*pending_, "channel") == QStringLiteral("sms"))
      message = l.pick("The code was sent by SMS", "Код отправлен по СМС");
    else
      message = l.pick("The code was sent to your email", "Код отправлен на почту");
  }
  b.codeText->setText(message);
  const QString hint = text(*pending_, "hint");
  b.codeHint->setText(hint);
  // A hidden label takes no room in the layout, so a step without a hint leaves no gap.
  b.codeHint->setVisible(!hint.isEmpty());
  b.code->setPlaceholder(l.pick("Enter the code", "Введите код"));
  b.codeErrorText->setText(error.value_or(QString()));
  b.back->setText(l.pick(texts::kBack));
  b.confirm->setText(l.pick("Confirm", "Подтвердить"));
  b.confirm->setEnabled(!busy_);
}

void MacStoragePage::renderWaitingRows(const L& l, Block& b, const QString& key) {
  const QJsonObject login = state_.login();
  const QString loginState = text(login, "state");
  // Two causes show this line: an action of this page still running, or a sign-in the core reports
  // as pending for this storage. The first shows it in every signed-out block, as busy_ belongs to
  // the page.
  b.waitingRow->setVisible(busy_ ||
                           (loginState == QStringLiteral("pending") && concerns(login, key)));
  b.waitingText->setText(
      l.pick("Waiting for sign-in confirmation...", "Ждём подтверждения входа..."));
  const bool failed = loginState == QStringLiteral("error") && concerns(login, key);
  b.failureRow->setVisible(failed);
  if (failed)
    b.failureText->setText(l.pick("Sign-in failed: ", "Вход не удался: ") +
                           textForm(login.value(QStringLiteral("error"))));
}

// ---------------------------------------------------------------------------------------------
// Actions

void MacStoragePage::_run(Action action) {
  // Busy and the cleared error are drawn before the action starts, because some actions call their
  // callback at once, as _signIn() does when the organisation is missing. Setting them afterwards
  // would undo that result and leave the page busy.
  busy_ = true;
  lastError_.reset();
  render();
  action([alive = QPointer<MacStoragePage>(this)](Result<app::Done> outcome) {
    // The reply may come after the page is gone, so nothing of it is touched before this check.
    if (!alive) return;
    // A cancel by the user ends the run without a message. Other failures are stored first, so the
    // final drawing shows the error and the enabled buttons together.
    if (!outcome && !isUserCancel(outcome.failure())) alive->_fail(outcome.failure());
    alive->busy_ = false;
    alive->render();
  });
}

// Keeps the failure for drawing and starts a countdown if the server said when to retry. The old
// countdown is dropped first; left running, it would take seconds off the new delay.
void MacStoragePage::_fail(const Failure& error) {
  countdown_.reset();
  // Just failures of the core connection carry a retry delay; others count as 0 and start no
  // timer. With a delay of 3 the ticks give 2, 1 and 0, and the submit button comes back at 0.
  const qint64 seconds = error.isIpc() ? error.retryAfterS.value_or(0) : 0;
  lastError_ = error;
  secondsLeft_ = seconds;
  if (seconds > 0) countdown_ = state_.clock().schedule(1000, true, [this] { tick(); });
  render();
}

void MacStoragePage::tick() {
  secondsLeft_ = std::max<qint64>(0, secondsLeft_ - 1);
  // This runs inside the timer's own callback, so destroying the timer here would destroy the
  // function being executed. Moving it out empties countdown_ at once, and the lambda releases it
  // on a later turn of the event loop.
  if (secondsLeft_ == 0) {
    // The timer ends once this tick has returned.
    QTimer::singleShot(0, [ended = std::shared_ptr<ClockTimer>(std::move(countdown_))] {});
  }
  render();
}

void MacStoragePage::_addStorage(Done done) {
  QString server = address_.trimmed();
  if (!server.isEmpty() && !server.contains(QStringLiteral("://")))
    server.prepend(QStringLiteral("https://"));
  Params params{{QStringLiteral("server"), server}};
  // A field holding nothing but spaces counts as empty, and the parameter is then left out instead
  // of being sent blank.
  if (!tenant_.trimmed().isEmpty()) params.append({QStringLiteral("tenant"), tenant_.trimmed()});
  state_.call(QStringLiteral("add_storage"), params, this,
              [done = std::move(done)](const Reply& reply) {
                reply ? done(app::Done{}) : done(reply.failure());
              });
}

void MacStoragePage::_signIn(const QJsonObject& storage, Done done) {
  // The login is trimmed, as pasted text often brings spaces along. The password goes exactly as
  // typed, since spaces may be part of it.
  Params params{{QStringLiteral("storage_key"), storage.value(QStringLiteral("key"))},
                {QStringLiteral("login"), login_.trimmed()},
                {QStringLiteral("password"), password_}};
  // Answered without asking the core. Reporting it as a failure puts the message in the form's
  // error line like any other and also ends the run.
  if (tenantMissing(storage) && tenant_.trimmed().isEmpty())
    return done(Failure::ipc(windowL(state_).pick(texts::kEnterTheOrganizationThis)));
  if (!tenant_.trimmed().isEmpty()) params.append({QStringLiteral("tenant"), tenant_.trimmed()});
  state_.ipc().call(QStringLiteral("login_password"), params, this,
                    [this, storage, done = std::move(done)](const Reply& reply) {
                      if (!reply) return done(reply.failure());
                      _outcome(storage, *reply, done);
                    });
}

void MacStoragePage::_confirm(const QJsonObject& storage, Done done) {
  // The challenge comes from the reply that opened this step and ties the code to it. After a
  // further step _outcome() has replaced pending_, so the next code goes with the new challenge.
  const QJsonValue challenge =
      pending_ ? pending_->value(QStringLiteral("challenge")) : QJsonValue();
  state_.ipc().call(QStringLiteral("login_mfa"),
                    {{QStringLiteral("storage_key"), storage.value(QStringLiteral("key"))},
                     {QStringLiteral("challenge"), textForm(challenge)},
                     {QStringLiteral("code"), code_.trimmed()}},
                    this, [this, storage, done = std::move(done)](const Reply& reply) {
                      if (!reply) return done(reply.failure());
                      _outcome(storage, *reply, done);
                    });
}

// Handles the replies to both the password and the code, and has three ends: signed in, on to the
// browser, or a further step. Each path calls done or passes it on, so the run that began with the
// click stays the same one throughout.
void MacStoragePage::_outcome(const QJsonObject& storage, const QJsonObject& reply, Done done) {
  if (text(reply, "state") == QStringLiteral("ok")) {
    pending_.reset();
    setShared(&password_, {});
    setShared(&code_, {});
    // The run ends after the refresh, not before it, so the page stays busy until the signed-in
    // storage has arrived. A failed refresh is reported as the run's failure.
    state_.refresh([done = std::move(done)](Result<app::Done> refreshed) { done(refreshed); });
    return;
  }
  if (text(reply, "step") == QStringLiteral("web") && reply.contains(QStringLiteral("url"))) {
    pending_.reset();
    // done goes along with the call, so the page remains busy during the browser part. Starting a
    // new run here would leave the first one without an end.
    _webLogin(storage, std::nullopt, textForm(reply.value(QStringLiteral("url"))), std::move(done));
    return;
  }
  // Any other reply is taken as a request for a code, including one that answers a code with
  // another step. The old code is cleared because it belonged to the step before; the run ends as
  // a success, and the drawing that follows shows the code form.
  pending_ = reply;
  setShared(&code_, {});
  done(app::Done{});
}

void MacStoragePage::_connectByCode(const QJsonObject& storage, Done done) {
  const QString code = pairing_.trimmed();
  // Nothing typed means nothing to send. The callback is still needed, as it is what ends the busy
  // state.
  if (code.isEmpty()) return done(app::Done{});
  state_.call(QStringLiteral("login_pair"),
              {{QStringLiteral("storage_key"), storage.value(QStringLiteral("key"))},
               {QStringLiteral("url"), code}},
              this, [this, done = std::move(done)](const Reply& reply) {
                if (!reply) return done(reply.failure());
                // Cleared on success alone, so after a failure the user can correct the text and
                // try again.
                setShared(&pairing_, {});
                done(app::Done{});
              });
}

void MacStoragePage::_webLogin(const QJsonObject& storage, const std::optional<QString>& provider,
                               const std::optional<QString>& address, Done done) {
  // The page holds the session because desktopWebLogin() receives just a reference to it and
  // answers later. Starting another browser sign-in replaces the one held before. A provider comes
  // from an sso button, an address from _outcome(), and neither from the plain browser button.
  webSession_ = hooks_.webSession();
  desktopWebLogin(state_, textForm(storage.value(QStringLiteral("key"))), provider, address,
                  *webSession_, this, std::move(done));
}

}  // namespace app
