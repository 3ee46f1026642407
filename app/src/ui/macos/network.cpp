/*
 * Sends the user's proxy, speed and certificate choices to the core and draws them as the network
 * groups of the macOS settings page. The model holds the core's last reply plus the proxy fields
 * being edited. A change goes through run, which marks the model busy, sends the command, records
 * a message or an error and signals changed; the view answers that signal by drawing itself again
 * from the model. Adding a certificate takes two calls: a dry run that yields the fingerprint,
 * then, after the user agrees, the real one. The same flow can also run without the page, on a
 * short-lived model.
 */
#include "ui/macos/network.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// The error line, in line with the groups' headings; the proxy's fields, laid in as a row is; the
// size of a certificate's fingerprint.
constexpr QMargins kErrorLineMargins{4, 0, 4, 8};
constexpr QMargins kFieldsMargins{mac::kRowPaddingX, mac::kRowPaddingY, mac::kRowPaddingX,
                                  mac::kRowPaddingY};
constexpr int kFieldsGap = 8;
constexpr int kFingerprintSize = 11;

// The speed limits offered, in kilobytes per second; 0 is no limit.
const QList<qint64> kSpeeds{0, 256, 1024, 5120, 10240};

QColor accent(const MacColors& colors) {
  return colors.accent;
}

// Whole multiples of 1024 are shown in megabytes and other values stay in kilobytes, so the
// division never rounds: 5120 gives "5 MB/s", while 1500 stays "1500 KB/s". Zero and negative
// values both read as no limit.
QString speedLabel(const L& l, qint64 kbs) {
  if (kbs <= 0) return l.pick("Unlimited", "Без ограничения");
  if (kbs < 1024 || kbs % 1024 != 0) return QString::number(kbs) + l.pick(" KB/s", " КБ/с");
  return QString::number(kbs / 1024) + l.pick(" MB/s", " МБ/с");
}

// A static inside a function, so it exists by the time of its first use. An empty picker means
// that the system's open panel is used.
FilePicker& pickerOverride() {
  static FilePicker picker;
  return picker;
}

// The open panel: any type, several files.
void openPanel(QWidget* context, std::function<void(const QStringList&)> done) {
  auto* dialog = new QFileDialog(context, {}, QDir::homePath());
  dialog->setObjectName(QStringLiteral("net-ca-file-dialog"));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The dialog is also the context of both connections, so they end with it. If its parent is
  // destroyed first, done is not called.
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                   [done](const QStringList& paths) { done(paths); });
  QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done({}); });
  dialog->open();
}

// A member as text; missing or null is the fallback.
QString textOr(const QJsonValue& value, const QString& fallback) {
  return value.isUndefined() || value.isNull() ? fallback : textForm(value);
}

}  // namespace

// The kind is checked as well as the code, so the same code in a failure that did not come over
// IPC does not count.
bool isUntrusted(const Failure& failure) {
  return failure.isIpc() && failure.code == QStringLiteral("tls_untrusted");
}

// Breaks a colon-separated fingerprint into lines of eight groups so that it can be compared by
// eye. The 32 bytes of a SHA-256 value start lines at groups 0, 8, 16 and 24, which makes four
// lines, with a line break in place of the colon between them. Text without colons comes back
// unchanged.
QString fingerprintLines(const QString& fingerprint) {
  if (!fingerprint.contains(QLatin1Char(':'))) return fingerprint;
  const QStringList groups = fingerprint.split(QLatin1Char(':'));
  QStringList lines;
  for (qsizetype i = 0; i < groups.size(); i += 8) lines << groups.mid(i, 8).join(QLatin1Char(':'));
  return lines.join(QLatin1Char('\n'));
}

// The override holds for the whole process, and setting an empty picker brings the open panel
// back.
void setCertificatePicker(FilePicker picker) {
  pickerOverride() = std::move(picker);
}

NetworkSettings::NetworkSettings(AppState& state, QObject* parent)
    : QObject(parent), state_(state) {}

qint64 NetworkSettings::upKbs() const {
  return wholeNumber(network_.value(QStringLiteral("speed_up_kbs")));
}

qint64 NetworkSettings::downKbs() const {
  return wholeNumber(network_.value(QStringLiteral("speed_down_kbs")));
}

// Entries of the list that are not JSON objects are skipped, and a missing list gives an empty
// result.
QList<QJsonObject> NetworkSettings::certificates() const {
  QList<QJsonObject> out;
  for (const QJsonValue& item : network_.value(QStringLiteral("ca")).toArray())
    if (item.isObject()) out << item.toObject();
  return out;
}

bool NetworkSettings::hasPassword() const {
  const QJsonValue value = network_.value(QStringLiteral("proxy_has_password"));
  return value.isBool() && value.toBool();
}

// Replaces the whole snapshot, so it needs the complete network object and not a part of it. The
// mode, address and login in the form are overwritten with the core's values too. The typed
// password is left alone, because saveProxy decides when to drop it.
void NetworkSettings::take(const QJsonObject& network) {
  network_ = network;
  mode_ = textOr(network.value(QStringLiteral("proxy_mode")), QStringLiteral("system"));
  address_ = textOr(network.value(QStringLiteral("proxy_url")), {});
  login_ = textOr(network.value(QStringLiteral("proxy_user")), {});
}

// The frame shared by the commands that change something. Listeners hear changed twice: when the
// action starts, with the old error and message already gone, and when it ends. A doneText of
// nullopt means that success leaves no message. The action must call its callback on every path,
// or the model stays busy and the view's controls stay disabled.
void NetworkSettings::run(const Action& action, const std::optional<QString>& doneText,
                          std::function<void(bool)> done) {
  busy_ = true;
  error_.reset();
  doneText_.reset();
  Q_EMIT changed();
  action([this, doneText, done = std::move(done)](const Result<Done>& result) {
    if (result)
      doneText_ = doneText;
    else
      error_ = result.failure().text;
    // The outcome and the busy flag are both set before the signal, so the view draws the final
    // state in one pass. done comes last, after listeners have seen the result, and nothing here
    // touches the model after it, which lets a caller dispose of the model from there.
    busy_ = false;
    Q_EMIT changed();
    if (done) done(result.ok());
  });
}

// Builds an action for run without sending anything yet. It suits commands whose reply is itself
// the complete network object, since the reply goes straight to take; the snapshot is therefore
// new before finish lets run signal the change.
NetworkSettings::Action NetworkSettings::send(const QString& command, const Params& params) {
  return [this, command, params](std::function<void(Result<Done>)> finish) {
    state_.call(command, params, this, [this, finish](const Reply& reply) {
      if (!reply) return finish(reply.failure());
      take(*reply);
      finish(Done{});
    });
  };
}

void NetworkSettings::load(std::function<void()> done) {
  state_.ipc().call(QStringLiteral("network_settings"), {}, this,
                    [this, done = std::move(done)](const Reply& reply) {
                      if (reply)
                        take(*reply);
                      else
                        error_ = reply.failure().text;
                      // Set after a failure as well: the view hides everything, its error line
                      // included, until the model is loaded, so a failed load could not be shown
                      // otherwise. The settings then read as their fallbacks, such as "system" for
                      // the mode.
                      loaded_ = true;
                      Q_EMIT changed();
                      if (done) done();
                    });
}

// The command carries both limits, so the one not being changed is filled in from the last
// snapshot. With 256 stored for upload, choosing 1024 for download sends down_kbs 1024 and up_kbs
// 256. Here 0 is a real value, no limit, and differs from nullopt, which means keep.
void NetworkSettings::setSpeed(std::optional<qint64> down, std::optional<qint64> up,
                               std::function<void(bool)> done) {
  const Params params{{QStringLiteral("down_kbs"), down.value_or(downKbs())},
                      {QStringLiteral("up_kbs"), up.value_or(upKbs())}};
  run(send(QStringLiteral("speed_set"), params), std::nullopt, std::move(done));
}

void NetworkSettings::setMode(const QString& mode, const QString& doneText,
                              std::function<void(bool)> done) {
  mode_ = mode;
  // The done text told of the mode saved before; beside the form of another it would be stale.
  doneText_.reset();
  Q_EMIT changed();
  // "manual" needs an address first, so choosing it just opens the form and reports success
  // without a call; the core learns of it when the user saves. The other modes have nothing to
  // fill in and are saved at once.
  if (mode != QStringLiteral("manual"))
    saveProxy(doneText, std::move(done));
  else if (done)
    done(true);
}

// Sends the mode as it stands in the model. For a mode other than "manual" the url goes out empty
// and no user or password is sent, whatever the form still holds.
void NetworkSettings::saveProxy(const QString& doneText, std::function<void(bool)> done) {
  Params params{{QStringLiteral("mode"), mode_}};
  if (mode_ == QStringLiteral("manual")) {
    params.append({QStringLiteral("url"), address_.trimmed()});
    params.append({QStringLiteral("user"), login_.trimmed()});
    // An empty field means keep the saved password, as its placeholder tells the user, so the
    // parameter is left out and not sent as an empty string. The password is also not trimmed,
    // unlike the address and login, because spaces may belong to it.
    if (!password_.isEmpty()) params.append({QStringLiteral("password"), password_});
  } else {
    params.append({QStringLiteral("url"), QString()});
  }
  const Action sent = send(QStringLiteral("proxy_set"), params);
  // The password is dropped from memory once the core has it; a refusal keeps it for a retry.
  run(
      [this, sent](std::function<void(Result<Done>)> finish) {
        // Wraps the sent action to get in between the reply and run's own finish. By the time run
        // signals changed the password is already cleared, so that same redraw empties the field.
        sent([this, finish](const Result<Done>& result) {
          if (result) password_.clear();
          finish(result);
        });
      },
      doneText, std::move(done));
}

void NetworkSettings::removeCa(const QString& fingerprint, std::function<void(bool)> done) {
  run(send(QStringLiteral("ca_remove"), {{QStringLiteral("fingerprint"), fingerprint}}),
      std::nullopt, std::move(done));
}

// Goes from picking a file through the dry run to the user's answer and the real call. A cancel,
// an unreadable file or a refusal ends it with done(false). Each step is asynchronous and the
// model may be destroyed in between, so the callbacks hold a QPointer and stop without calling
// done once it is null. done is called unchecked and must not be empty.
void NetworkSettings::addCertificate(QWidget* context, Confirm confirm, const QString& doneText,
                                     std::function<void(bool)> done) {
  const FilePicker& pick = pickerOverride() ? pickerOverride() : FilePicker(openPanel);
  QPointer<NetworkSettings> self(this);
  pick(context, [self, confirm = std::move(confirm), doneText,
                 done = std::move(done)](const QStringList& paths) {
    if (!self) return;
    // An empty list is how the open panel reports a cancel, so this ends quietly with no error
    // set. Just the first path is used.
    if (paths.isEmpty() || paths.first().isEmpty()) return done(false);
    QFile file(paths.first());
    if (!file.open(QIODevice::ReadOnly)) {
      // Shown like a refusal of the core: the caller has nothing else to show it with.
      self->error_ = QStringLiteral("Файл сертификата не прочитан: ") + file.errorString();
      Q_EMIT self->changed();
      return done(false);
    }
    const QString encoded = QString::fromLatin1(file.readAll().toBase64());
    // The result passed to finish carries no data, so the dry run leaves the fingerprint here for
    // the callback that follows it. It is shared because both closures outlive this function.
    auto fingerprint = std::make_shared<QString>();
    // Asks the core for the fingerprint with dry_run set. The reply is not passed to take, so the
    // snapshot and the list on screen stay as they were until the user has agreed.
    const Action dryRun = [self, encoded, fingerprint](std::function<void(Result<Done>)> finish) {
      const Params params{{QStringLiteral("der_base64"), encoded},
                          {QStringLiteral("dry_run"), true}};
      self->state_.ipc().call(
          QStringLiteral("ca_add"), params, self, [fingerprint, finish](const Reply& reply) {
            if (!reply) return finish(reply.failure());
            const QJsonValue value = reply->value(QStringLiteral("fingerprint"));
            // Nothing to compare with the IT department's fingerprint: never offered for trust.
            if (!value.isString() || value.toString().isEmpty())
              return finish(
                  Failure::of(Failure::Kind::Decode,
                              QStringLiteral("служба Skerry не дала отпечаток сертификата")));
            *fingerprint = value.toString();
            finish(Done{});
          });
    };
    self->run(dryRun, std::nullopt, [self, encoded, fingerprint, confirm, doneText, done](bool ok) {
      if (!self) return;
      if (!ok) return done(false);
      self->afterDryRun(encoded, *fingerprint, confirm, doneText, done);
    });
  });
}

// Asks the user about the fingerprint and sends the certificate again, this time without dry_run,
// after a yes. The encoded bytes are the ones the dry run saw; the file is not read a second time,
// so a change on disk in between cannot swap the certificate the user agreed to.
void NetworkSettings::afterDryRun(const QString& encoded, const QString& fingerprint,
                                  const Confirm& confirm, const QString& doneText,
                                  const std::function<void(bool)>& done) {
  QPointer<NetworkSettings> self(this);
  confirm(fingerprint, [self, encoded, doneText, done](bool yes) {
    if (!self) return;
    if (!yes) return done(false);
    self->run(
        [self, encoded](std::function<void(Result<Done>)> finish) {
          self->state_.call(QStringLiteral("ca_add"), {{QStringLiteral("der_base64"), encoded}},
                            self, [self, finish](const Reply& reply) {
                              if (!reply) return finish(reply.failure());
                              // This reply holds the network object under a key of its own, unlike
                              // the replies handled by send, so it has to be unwrapped before
                              // take.
                              self->take(reply->value(QStringLiteral("network")).toObject());
                              finish(Done{});
                            });
        },
        doneText, done);
  });
}

void macConfirmCertificate(QWidget* context, const L& l, const QString& fingerprint,
                           std::function<void(bool)> done) {
  auto* icon = new MacGlyphView(MacGlyph::ShieldCheck, mac::kAlertGlyph);
  icon->setColorRole(accent);
  const QString message = l.pick("SHA-256 fingerprint:\n", "Отпечаток SHA-256:\n") +
                          fingerprintLines(fingerprint) +
                          l.pick(
                              "\n\nCheck it with your IT department. The app will trust servers "
                              "whose certificates are issued by this authority.",
                              "\n\nСверьте его с ИТ-службой. Приложение будет доверять серверам, "
                              "чьи сертификаты выданы этим центром.");
  showMacAlert(context, icon, l.pick("Trust this certificate?", "Доверять этому сертификату?"),
               message,
               {{l.pick(texts::kCancel), false, false, false, QStringLiteral("net-ca-cancel")},
                {l.pick("Trust", "Доверять"), true, true, false, QStringLiteral("net-ca-trust")}},
               [done = std::move(done)](const QVariant& result) {
                 // Agreement needs an explicit true. A result of another type, such as an empty
                 // variant, counts as a refusal.
                 done(result.typeId() == QMetaType::Bool && result.toBool());
               });
}

MacNetworkGroups::MacNetworkGroups(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), model_(new NetworkSettings(state, this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // In line with the groups' headings and apart from the first of them. The line is a widget of
  // its own, hidden with its margins: a layout's margins stay when its only widget is hidden.
  errorLine_ = new QWidget(this);
  auto* errorLine = new QVBoxLayout(errorLine_);
  errorLine->setContentsMargins(kErrorLineMargins);
  error_ = new MacLabel({}, MacTextStyle::Body, errorLine_);
  error_->setObjectName(QStringLiteral("net-error"));
  error_->setColor(QColor::fromRgba(kErrorText));
  errorLine->addWidget(error_);
  column->addWidget(errorLine_);

  proxy_ = new MacGroup({}, this);
  proxy_->setObjectName(QStringLiteral("net-proxy"));
  proxyRow_ = new MacRow();
  proxyRow_->setLeading(new MacBadgeIcon(MacGlyph::ArrowsLeftRight, QColor::fromRgba(kMacPurple)));
  mode_ = new MacPopup();
  mode_->setObjectName(QStringLiteral("net-proxy-mode"));
  // Actions are set once: a render inside an action must not replace the one running.
  mode_->setAction([this](const QVariant& value) {
    model_->setMode(value.toString(), windowL(state_).pick(texts::kSaved));
  });
  proxyRow_->setTrailing(mode_);
  proxy_->addRow(proxyRow_);

  form_ = new QWidget();
  auto* fields = new QVBoxLayout(form_);
  fields->setContentsMargins(kFieldsMargins);
  fields->setSpacing(kFieldsGap);
  // Makes one field of the form and ties it to its setter in the model. Edits reach the model this
  // way, and render writes the model's text back, so a field left unconnected would lose its
  // typing at the next redraw.
  const auto field = [&](const char* key, MacGlyph glyph,
                         void (NetworkSettings::*set)(const QString&)) {
    auto* made = new MacTextField({}, form_);
    made->setObjectName(QString::fromLatin1(key));
    made->setGlyph(glyph);
    // The model itself is captured: GCC 12 with the sanitizers reads model_ off the closure when
    // a lambda inside a lambda calls through a member pointer on a captured this.
    made->setOnChanged([model = model_, set](const QString& text) { (model->*set)(text); });
    fields->addWidget(made);
    return made;
  };
  address_ = field("net-proxy-url", MacGlyph::Globe, &NetworkSettings::setAddress);
  login_ = field("net-proxy-user", MacGlyph::Person, &NetworkSettings::setLogin);
  password_ = field("net-proxy-password", MacGlyph::Padlock, &NetworkSettings::setPassword);
  password_->setObscured(true);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  done_ = new MacLabel({}, MacTextStyle::Body, form_);
  done_->setObjectName(QStringLiteral("net-proxy-done"));
  done_->setColor(QColor::fromRgba(kDoneText));
  done_->setMaxLines(1);
  actions->addWidget(done_, 0, Qt::AlignVCenter);
  save_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular, {}, form_);
  save_->setObjectName(QStringLiteral("net-proxy-save"));
  // The message is looked up at the click and not when the button is built, so it follows the
  // language in use at that time.
  save_->setAction([this] { model_->saveProxy(windowL(state_).pick(texts::kSaved)); });
  actions->addWidget(save_);
  fields->addLayout(actions);
  proxy_->addRow(form_);
  column->addWidget(proxy_);

  ca_ = new MacGroup({}, this);
  ca_->setObjectName(QStringLiteral("net-ca"));
  noCa_ = new MacRow();
  noCa_->setObjectName(QStringLiteral("net-ca-none"));
  noCa_->setLeading(new MacGlyphView(MacGlyph::Shield, mac::kRowGlyph, QColor::fromRgba(kMacGrey)));
  // Must stay the first row of the group: renderCertificates inserts the certificates from index
  // 1, between this row and the one that adds a certificate.
  ca_->addRow(noCa_);
  addCa_ = new MacRow();
  addCa_->setObjectName(QStringLiteral("net-ca-add"));
  auto* plus = new MacGlyphView(MacGlyph::PlusCircleFill, mac::kRowGlyph);
  plus->setColorRole(accent);
  addCa_->setLeading(plus);
  addCa_->setTitleColorRole(accent);
  addCa_->setOnTap([this] {
    // Render does not disable this row while a command runs, as it does the buttons and popups, so
    // the tap itself has to check.
    if (model_->busy()) return;
    const L& l = windowL(state_);
    QPointer<MacNetworkGroups> self(this);
    model_->addCertificate(
        this,
        [self](const QString& fingerprint, std::function<void(bool)> answer) {
          if (self)
            macConfirmCertificate(self, windowL(self->state_), fingerprint, std::move(answer));
        },
        l.pick(texts::kCertificateAdded), [](bool) {});
  });
  ca_->addRow(addCa_);
  column->addWidget(ca_);

  speed_ = new MacGroup({}, this);
  speed_->setObjectName(QStringLiteral("net-speed"));
  // Fills the member passed as popup, so the pointer is set by the time the action is attached
  // below. The closure captures by reference and must not be kept beyond the constructor.
  const auto speedRow = [&](const char* key, MacGlyph glyph, QRgb colour, MacPopup*& popup) {
    auto* row = new MacRow();
    row->setLeading(new MacBadgeIcon(glyph, QColor::fromRgba(colour)));
    popup = new MacPopup();
    popup->setObjectName(QString::fromLatin1(key));
    row->setTrailing(popup);
    speed_->addRow(row);
    return row;
  };
  downRow_ = speedRow("net-down", MacGlyph::ArrowDown, kMacGreen, down_);
  down_->setAction(
      [this](const QVariant& value) { model_->setSpeed(value.toLongLong(), std::nullopt); });
  upRow_ = speedRow("net-up", MacGlyph::ArrowUp, kMacBlue, up_);
  up_->setAction(
      [this](const QVariant& value) { model_->setSpeed(std::nullopt, value.toLongLong()); });
  column->addWidget(speed_);
  column->addStretch(1);

  // Connected before load, so its signal is not missed. The first render hides the groups while
  // nothing is loaded, and the one after the reply shows them.
  connect(model_, &NetworkSettings::changed, this, &MacNetworkGroups::render);
  connect(&state_, &AppState::changed, this, &MacNetworkGroups::render);
  render();
  model_->load();
}

// Redraws everything from the model and sets all texts anew, which is how a change of language
// reaches the widgets. It runs on every change signal, so it should do no more than copy state
// into widgets and must not start a command.
void MacNetworkGroups::render() {
  const bool loaded = model_->loaded();
  for (QWidget* part :
       {static_cast<QWidget*>(proxy_), static_cast<QWidget*>(ca_), static_cast<QWidget*>(speed_)})
    part->setVisible(loaded);
  errorLine_->setVisible(loaded && model_->error().has_value());
  if (!loaded) return;
  const L& l = windowL(state_);
  const bool busy = model_->busy();
  error_->setText(model_->error().value_or(QString()));

  proxy_->setHeader(l.pick(texts::kProxy));
  proxy_->setFooter(
      l.pick("System uses the device proxy settings. Use a custom proxy if your IT "
             "department gave you an address.",
             "«Как в системе» берёт настройки прокси устройства. Свой прокси нужен, "
             "если ИТ-служба выдала адрес."));
  proxyRow_->setTitle(l.pick(texts::kProxy));
  mode_->setItems({{QStringLiteral("system"), l.pick("System", "Как в системе")},
                   {QStringLiteral("none"), l.pick("No proxy", "Без прокси")},
                   {QStringLiteral("manual"), l.pick("Custom", "Свой")}});
  mode_->setValue(model_->mode());
  mode_->setEnabled(!busy);
  // Follows the mode in the model, which may not be saved yet: choosing "manual" opens the form
  // before the core has heard of it.
  form_->setVisible(model_->mode() == QStringLiteral("manual"));
  address_->setPlaceholder(l.pick("Proxy address, e.g. ", "Адрес прокси, например ") +
                           QStringLiteral("http://proxy.example.ru:3128"));
  address_->setText(model_->address());
  login_->setPlaceholder(l.pick("Proxy login (if required)", "Логин прокси (если нужен)"));
  login_->setText(model_->login());
  password_->setPlaceholder(model_->hasPassword()
                                ? l.pick("Password saved. Leave the field empty to keep it.",
                                         "Пароль сохранён. Оставьте поле пустым, чтобы не менять.")
                                : l.pick("Proxy password", "Пароль прокси"));
  password_->setText(model_->password());
  done_->setText(model_->doneText().value_or(QString()));
  done_->setVisible(model_->doneText().has_value());
  save_->setText(l.pick(texts::kSave));
  save_->setEnabled(!busy);

  renderCertificates(l);

  speed_->setHeader(l.pick("Transfer speed", "Скорость передачи"));
  speed_->setFooter(
      l.pick("Limits sync, downloads and uploads so they do not take the whole "
             "connection.",
             "Ограничивает синхронизацию, скачивание и загрузку файлов, чтобы они не "
             "занимали весь канал."));
  downRow_->setTitle(l.pick("Download", "Скачивание"));
  upRow_->setTitle(l.pick("Upload", "Загрузка"));
  QList<MacPopupItem> speeds;
  for (const qint64 kbs : kSpeeds) speeds.append({kbs, speedLabel(l, kbs)});
  // A stored limit that is not among those offered, say 2048, is displayed as 0. This affects the
  // popup alone: the model keeps 2048, and setSpeed still sends it when the other direction is
  // changed.
  const auto shown = [](qint64 kbs) { return kSpeeds.contains(kbs) ? kbs : 0; };
  down_->setItems(speeds);
  down_->setValue(shown(model_->downKbs()));
  down_->setEnabled(!busy);
  up_->setItems(speeds);
  up_->setValue(shown(model_->upKbs()));
  up_->setEnabled(!busy);
}

// Matches the rows to the model's list. Rows are rebuilt when the fingerprints or their order
// differ; the texts and the buttons' state are refreshed each time.
void MacNetworkGroups::renderCertificates(const L& l) {
  ca_->setHeader(l.pick("Organisation certificates", "Сертификаты организации"));
  ca_->setFooter(
      l.pick("Needed if your organisation has its own certificate authority or a proxy "
             "inspects secure connections. Your IT department provides a .pem, .crt or "
             ".cer file.",
             "Нужны, если в организации свой центр сертификации или прокси проверяет "
             "защищённые соединения. Файл .pem, .crt или .cer выдаёт ИТ-служба."));
  QStringList fingerprints;
  for (const QJsonObject& item : model_->certificates())
    fingerprints << textOr(item.value(QStringLiteral("fingerprint")), {});
  QStringList current;
  for (const auto& [fingerprint, row] : caRows_) current << fingerprint;
  if (current != fingerprints) {
    // The rows follow the list: kept by fingerprint, made for new ones, dropped for gone ones.
    QList<QPair<QString, MacRow*>> rows;
    for (const QString& fingerprint : fingerprints) {
      const auto kept = std::find_if(caRows_.begin(), caRows_.end(),
                                     [&](const auto& row) { return row.first == fingerprint; });
      if (kept != caRows_.end()) {
        // A row that stays is moved out of caRows_, so whatever is left there after the loop
        // belongs to certificates that are gone. With rows A, B, C and a new list C, A, D, the new
        // rows are C, A, D and just B remains to be removed.
        rows.append(*kept);
        caRows_.erase(kept);
        continue;
      }
      auto* row = new MacRow();
      row->setObjectName(QStringLiteral("net-ca-") + fingerprint);
      row->setLeading(
          new MacGlyphView(MacGlyph::ShieldCheck, mac::kRowGlyph, QColor::fromRgba(kMacGreen)));
      QFont mono(QStringLiteral("Menlo"));
      mono.setStyleHint(QFont::Monospace);
      mono.setPixelSize(kFingerprintSize);
      row->titleLabel()->setFont(mono);
      // The whole fingerprint, four lines of it, is what the user compares.
      row->titleLabel()->setMaxLines(0);
      auto* remove = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                                   [this, fingerprint] { model_->removeCa(fingerprint); });
      remove->setObjectName(QStringLiteral("net-ca-remove-") + fingerprint);
      row->setTrailing(remove);
      rows.append({fingerprint, row});
    }
    for (const auto& [fingerprint, row] : caRows_) ca_->removeRow(row);
    caRows_ = rows;
    // The kept rows still sit at their old places in the group. They are taken out first so that
    // the loop below can insert every row at its new index; newly made rows are not in the group
    // yet and are passed over.
    for (const auto& [fingerprint, row] : caRows_) {
      if (ca_->rows().contains(row)) ca_->takeRow(int(ca_->rows().indexOf(row)));
    }
    for (qsizetype i = 0; i < caRows_.size(); ++i) {
      // Index 0 belongs to the "None added" row, hence the shift by one. The row that adds a
      // certificate is pushed down and stays last.
      ca_->insertRow(int(i) + 1, caRows_[i].second);
      caRows_[i].second->show();
    }
  }
  noCa_->setTitle(l.pick("None added", "Не добавлены"));
  noCa_->setVisible(caRows_.isEmpty());
  const bool busy = model_->busy();
  for (const auto& [fingerprint, row] : caRows_) {
    row->setTitle(fingerprintLines(fingerprint));
    // The cast is unchecked and relies on the trailing widget set when the row was made. Giving
    // the rows another trailing widget means changing this line as well.
    auto* remove = static_cast<MacButton*>(row->trailing());
    remove->setText(l.pick(texts::kRemove));
    remove->setEnabled(!busy);
  }
  addCa_->setTitle(l.pick(texts::kAddCertificate));
}

void macAddCertificate(QWidget* context, AppState& state, std::function<void(bool)> done) {
  // A model of its own, unloaded; it goes with the context, and so does the flow.
  auto* model = new NetworkSettings(state, context);
  const L& l = windowL(state);
  QPointer<QWidget> place(context);
  model->addCertificate(
      context,
      [place, &l](const QString& fingerprint, std::function<void(bool)> answer) {
        if (place) macConfirmCertificate(place, l, fingerprint, std::move(answer));
      },
      l.pick(texts::kCertificateAdded),
      [place, model, done = std::move(done)](bool added) {
        // A cancel also arrives as not added but sets no error, so the alert appears for real
        // failures alone, and just while the context is still on screen.
        if (!added && model->error() && place && place->isVisible())
          showMacAlert(place,
                       new MacGlyphView(MacGlyph::WarningFill, mac::kAlertGlyph,
                                        QColor::fromRgba(kWarningSign)),
                       *model->error(), {},
                       {{QStringLiteral("OK"), true, true, false, QStringLiteral("alert-ok")}});
        // This callback is called from the model's own code, so the model must not be deleted on
        // the spot; deleteLater waits until control is back in the event loop.
        model->deleteLater();
        done(added);
      });
}

}  // namespace app
