/*
 * Asks the core over IPC for a self-check or a support report and shows the answer as one row per
 * check. run and saveReport share the busy_ flag: they set it, render, make the call, and end in
 * finish, which clears it and renders again. render carries the page's state into the widgets and
 * is safe to repeat, because it works from the stored result and the current language. It also
 * calls fitHeader, which runs again on its own when the view is resized.
 */
#include "ui/macos/doctor_page.h"

#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QStandardPaths>

#include "json_text.h"
#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "state.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// A check's status glyph.
constexpr int kCheckGlyph = 20;

// A status that is none of the three named ones, "fail" and an empty text included, gets the
// cross, so an unknown answer is never shown as a success.
MacGlyph statusGlyph(const QString& status) {
  if (status == QStringLiteral("ok")) return MacGlyph::CheckCircleFill;
  if (status == QStringLiteral("fixed")) return MacGlyph::Wrench;
  if (status == QStringLiteral("warn")) return MacGlyph::WarningFill;
  return MacGlyph::XCircleFill;
}

// "fixed" shares the green of "ok"; only the glyph and the label tell the two apart. Unknown
// statuses fall through to red, in step with statusGlyph.
QColor statusColor(const QString& status) {
  if (status == QStringLiteral("ok") || status == QStringLiteral("fixed"))
    return QColor::fromRgba(kMacGreen);
  if (status == QStringLiteral("warn")) return QColor::fromRgba(kMacOrange);
  return QColor::fromRgba(kMacRed);
}

// The folder reports go to: the downloads folder, else the documents folder.
QString reportFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // writableLocation returns an empty string when the system can't name the folder.
  if (!downloads.isEmpty()) return downloads;
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

}  // namespace

QString supportReportName(const QDateTime& local) {
  // In this format MM is the month and mm the minutes, and HH counts to 23, so 14:07 ends the name
  // with "1407". There is no colon between hours and minutes.
  return QStringLiteral("Skerry-отчёт-") + local.toString(QStringLiteral("yyyy-MM-dd-HHmm")) +
         QStringLiteral(".txt");
}

QString freeReportPath(const QString& folder, const QString& name) {
  const QString path = folder + QLatin1Char('/') + name;
  // exists follows links and says false for a link whose target is gone, so isSymLink is asked as
  // well: a dangling link also counts as a taken name.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return path;
  // completeBaseName cuts at the last dot, so "a.b.txt" splits into "a.b" and "txt", and the
  // number goes in front of the extension.
  const QString base = QFileInfo(name).completeBaseName();
  const QString suffix = QFileInfo(name).suffix();
  // The plain name counts as the first, hence the start at 2. With "r.txt" and "r (2).txt" taken,
  // the loop returns "r (3).txt".
  for (int n = 2;; ++n) {
    const QString candidate =
        folder + QLatin1Char('/') + base + QStringLiteral(" (%1).").arg(n) + suffix;
    if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
  }
}

void saveSupportReport(AppState& state, QObject* context,
                       std::function<void(Result<QString>)> done) {
  // The name is only a proposal: the core creates the file exclusively, so a file that appears
  // meanwhile is refused, never overwritten.
  const QString path =
      freeReportPath(reportFolder(), supportReportName(QDateTime::currentDateTime()));
  // The reply comes later, so the callback holds its own copy of the path. That proposed path is
  // what done receives on success; nothing is read from the reply itself.
  state.ipc().call(QStringLiteral("support_report"), {{QStringLiteral("path"), path}}, context,
                   [path, done = std::move(done)](const Reply& reply) {
                     if (!reply) return done(reply.failure());
                     done(path);
                   });
}

// One check of the result: a status symbol, the message over the id, a status pill.
class MacDoctorPage::CheckRow : public MacRow {
 public:
  // The row starts out as a failure, red with a cross, until render gives it a check.
  explicit CheckRow(int index, QWidget* parent = nullptr) : MacRow({}, parent) {
    setObjectName(QStringLiteral("doctor-check-%1").arg(index));
    glyph_ = new MacGlyphView(MacGlyph::XCircleFill, kCheckGlyph, QColor::fromRgba(kMacRed));
    pill_ = new MacStatusPill({}, QColor::fromRgba(kMacRed));
    pill_->setObjectName(QStringLiteral("doctor-status"));
    setLeading(glyph_);
    setTrailing(pill_);
  }
  void render(const L& l, const QJsonObject& check) {
    const QString status = textOrEmpty(check.value(QStringLiteral("status")));
    QString subtitle = textOrEmpty(check.value(QStringLiteral("id")));
    const QJsonValue fixedBy = check.value(QStringLiteral("fixed_by"));
    // A missing key reads as undefined and an explicit null as null; both leave the id alone in
    // the subtitle. Otherwise an id "dns" with "fixed_by" of "core" reads "dns  ·  core".
    if (!fixedBy.isUndefined() && !fixedBy.isNull())
      subtitle += QStringLiteral("  ·  ") + textForm(fixedBy);
    const QString title = textOrEmpty(check.value(QStringLiteral("message")));
    // The local title and subtitle hide the methods of the same names, hence this->. Setters are
    // called only on a change, so repeated renders leave an unchanged row alone.
    if (this->title() != title) setTitle(title);
    if (this->subtitle() != subtitle) setSubtitle(subtitle);
    const QColor color = statusColor(status);
    if (glyph_->glyph() != statusGlyph(status)) glyph_->setGlyph(statusGlyph(status));
    if (color_ != color) {
      color_ = color;
      glyph_->setColor(color);
    }
    const QString text = MacDoctorPage::label(l, status);
    if (pill_->text() != text) pill_->setText(text);
    if (pill_->color() != color) pill_->setColor(color);
  }

 private:
  MacGlyphView* glyph_;
  MacStatusPill* pill_;
  // The colour last given to glyph_. It must start equal to the constructor's red, or the first
  // render of a failed check would compare against the wrong colour.
  QColor color_ = QColor::fromRgba(kMacRed);
};

MacDoctorPage::MacDoctorPage(AppState& state, QWidget* parent)
    : MacPage({}, parent), state_(state) {
  setObjectName(QStringLiteral("doctor"));

  spinner_ = new MacSpinner(mac::kRowSpinner);
  spinner_->setObjectName(QStringLiteral("doctor-busy"));
  // Its room is kept while it is hidden, so the buttons stand still when a check starts.
  QSizePolicy keep = spinner_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  spinner_->setSizePolicy(keep);
  spinner_->hide();
  // The buttons are made without texts; render fills them in.
  support_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { saveReport(); });
  support_->setObjectName(QStringLiteral("doctor-support"));
  send_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, [this] { run(true); });
  send_->setObjectName(QStringLiteral("doctor-send"));
  check_ =
      new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular, [this] { run(false); });
  check_->setObjectName(QStringLiteral("doctor-run"));
  // The casts give the braced list one common element type; the spinner and the buttons are of
  // different classes, and the loop could not deduce it otherwise.
  for (QWidget* action : {static_cast<QWidget*>(spinner_), static_cast<QWidget*>(support_),
                          static_cast<QWidget*>(send_), static_cast<QWidget*>(check_)})
    addHeaderAction(action);
  // The header's room follows the width of the view.
  scrollArea()->viewport()->installEventFilter(this);

  intro_ = new MacGroup;
  intro_->setObjectName(QStringLiteral("doctor-intro"));
  introRow_ = new MacRow;
  introRow_->setObjectName(QStringLiteral("doctor-intro-row"));
  introRow_->setLeading(
      new MacBadgeIcon(MacGlyph::ShieldCheck, QColor::fromRgba(kMacOrange), mac::kRowBadge));
  intro_->addRow(introRow_);
  addContent(intro_);

  results_ = new MacGroup;
  results_->setObjectName(QStringLiteral("doctor-result"));
  results_->hide();
  addContent(results_);

  // Only the language follows the state; the result changes only with a check.
  connect(&state, &AppState::changed, this, &MacDoctorPage::render);
  // Must come last: it writes to the widgets made above, through fitHeader to the header buttons
  // too.
  render();
}

// Static, so CheckRow can use it for its pill as render does for the overall result.
QString MacDoctorPage::label(const L& l, const QString& status) {
  if (status == QStringLiteral("ok")) return l.pick(texts::kOK);
  if (status == QStringLiteral("warn")) return l.pick("Warning", "Внимание");
  if (status == QStringLiteral("fail")) return l.pick("Failure", "Сбой");
  if (status == QStringLiteral("fixed")) return l.pick("Fixed", "Исправлено");
  return status;
}

void MacDoctorPage::run(bool send) {
  // busy_ also covers saveReport, so a check and a report never run at the same time.
  if (busy_) return;
  busy_ = true;
  render();
  state_.ipc().call(QStringLiteral("doctor"), {{QStringLiteral("send"), send}}, this,
                    [this](const Reply& reply) {
                      if (!reply) return finish(reply.failure());
                      // Stored before finish, which renders it. On a failure result_ is left
                      // alone, so the rows of the previous check stay on the page.
                      result_ = *reply;
                      finish(std::nullopt);
                    });
}

void MacDoctorPage::saveReport() {
  if (busy_) return;
  busy_ = true;
  render();
  // The callback leaves result_ untouched, so saving a report doesn't change the checks shown.
  saveSupportReport(state_, this, [this](const Result<QString>& saved) {
    if (!saved) return finish(saved.failure());
    showFolder(*saved, true);
    finish(std::nullopt);
  });
}

// Busy ends after the error alert is closed; a page that is not on screen shows no alert.
void MacDoctorPage::finish(const std::optional<Failure>& failure) {
  if (failure && isVisible()) {
    // The page may be destroyed while the alert is open; guard is then null and the callback
    // touches nothing.
    macError(this, *failure, [guard = QPointer<MacDoctorPage>(this)] {
      if (!guard) return;
      guard->busy_ = false;
      guard->render();
    });
    // busy_ is still true here, so until the alert closes the buttons stay disabled and run and
    // saveReport return at once.
    return;
  }
  busy_ = false;
  render();
}

bool MacDoctorPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) fitHeader();
  // The resize is only observed: the event goes on to the base class, whose answer decides whether
  // it is filtered out.
  return MacPage::eventFilter(watched, event);
}

void MacDoctorPage::fitHeader() {
  // The column's width: the view's less the page's margins, at most the column's own limit. Not
  // the column's laid-out width, which actions too wide for the view would have widened.
  const QMargins margins = scrollArea()->widget()->layout()->contentsMargins();
  // With a limit of 700, a view of 600 and margins of 20 on both sides, the room is min(700, 560)
  // = 560.
  const int room = std::min(titleLabel()->parentWidget()->maximumWidth(),
                            scrollArea()->viewport()->width() - margins.left() - margins.right());
  // The width of a report button in each form, measured on a button of its own kind.
  const auto widthOf = [](const QString& text, MacGlyph glyph) {
    // The probe is never shown. It gives the width of the full form even while the real button
    // shows only its symbol, so the choice doesn't depend on the present form.
    MacButton probe(text, MacButtonKind::Secondary, MacButtonSize::Regular, {});
    probe.setGlyph(glyph);
    return probe.sizeHint().width();
  };
  // Five items stand in the line, the title, the spinner and three buttons, so there are four
  // gaps. The spinner counts even while hidden, since its room is kept.
  const int rest = titleLabel()->sizeHint().width() + spinner_->sizeHint().width() +
                   check_->sizeHint().width() + 4 * mac::kPageActionGap;
  const int supportFull = widthOf(supportText_, MacGlyph::None);
  const int supportSymbol = widthOf({}, MacGlyph::Document);
  const int sendFull = widthOf(sendText_, MacGlyph::None);
  // Say rest is 300, the full texts 200 and 180, and the symbol 40. In a room of 600 the full form
  // needs 680, so the support button shrinks; 520 then fits and the send button keeps its text. In
  // a room of 500 both shrink.
  const bool supportShort = rest + supportFull + sendFull > room;
  const bool sendShort = supportShort && rest + supportSymbol + sendFull > room;
  const auto show = [](MacButton* button, bool symbol, MacGlyph glyph, const QString& text) {
    const QString label = symbol ? QString() : text;
    if (button->text() != label) button->setText(label);
    button->setGlyph(symbol ? glyph : MacGlyph::None);
    // A button reduced to its symbol carries its text as tip and accessible name; both are cleared
    // again once the text is visible.
    if (button->toolTip() != (symbol ? text : QString()))
      button->setToolTip(symbol ? text : QString());
    if (button->accessibleName() != (symbol ? text : QString()))
      button->setAccessibleName(symbol ? text : QString());
  };
  show(support_, supportShort, MacGlyph::Document, supportText_);
  show(send_, sendShort, MacGlyph::ArrowUp, sendText_);
}

// Runs on state changes as well as around calls, so it must not start anything itself.
void MacDoctorPage::render() {
  const L& l = windowL(state_);
  const QString title = l.pick("Self-check", "Самопроверка");
  if (this->title() != title) setTitle(title);
  spinner_->setVisible(busy_);
  supportText_ = l.pick("Save report for support", "Сохранить отчёт для поддержки");
  sendText_ = l.pick("Check and send report", "Проверить и отправить отчёт");
  if (check_->text() != l.pick(texts::kCheck)) check_->setText(l.pick(texts::kCheck));
  // The two are equal exactly when the button is in the wrong state: enabled while busy, or
  // disabled while idle.
  for (MacButton* button : {support_, send_, check_})
    if (button->isEnabled() == busy_) button->setEnabled(!busy_);
  // Measures the texts set above, so it has to follow them.
  fitHeader();

  intro_->setVisible(!result_);
  results_->setVisible(result_.has_value());
  if (!result_) {
    const QString intro =
        l.pick("Checks network, certificate, sign-in, policy and the drive. Press \"Check\".",
               "Проверка сети, сертификата, входа, политики и диска. Нажмите «Проверить».");
    if (introRow_->title() != intro) introRow_->setTitle(intro);
    return;
  }
  const QString header = l.pick("Result: ", "Итог: ") +
                         label(l, textOrEmpty(result_->value(QStringLiteral("overall"))));
  if (results_->header() != header) results_->setHeader(header);
  QList<QJsonObject> checks;
  // A missing or non-array "checks" gives an empty array, which removes all rows; an element that
  // is no object becomes an empty one.
  for (const QJsonValue& check : result_->value(QStringLiteral("checks")).toArray())
    checks << check.toObject();
  // Rows are reused by position; only a change in their number adds or drops rows.
  while (rows_.size() > checks.size()) results_->removeRow(rows_.takeLast());
  while (rows_.size() < checks.size()) {
    // The size before the append is the new row's position: going from 5 rows to 7 makes
    // "doctor-check-5" and "doctor-check-6".
    auto* row = new CheckRow(int(rows_.size()));
    results_->addRow(row);
    rows_ << row;
  }
  // Both lists have the same length by now, so the index is valid in each.
  for (qsizetype i = 0; i < checks.size(); ++i) rows_[i]->render(l, checks[i]);
}

}  // namespace app
