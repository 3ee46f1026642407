#include "ui/macos/files/files_dialogs.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "json_text.h"
#include "l10n/app_localizations.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

constexpr int kSheetWidth = 420;
constexpr int kSheetPadding = 20;
constexpr int kTagListHeight = 360;
constexpr int kTagDot = 12;

QWidget* alertIcon(MacGlyph glyph, QRgb color) {
  return new MacGlyphView(glyph, 44, QColor::fromRgba(color));
}

class TagDot : public QWidget {
 public:
  explicit TagDot(const QColor& color) : color_(color) { setFixedSize(kTagDot, kTagDot); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  QColor color_;
};

QVBoxLayout* sheetLayout(QWidget* content, const QString& title) {
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kSheetPadding, kSheetPadding, kSheetPadding, kSheetPadding);
  layout->setSpacing(14);
  auto* heading = new MacLabel(title, MacTextStyle::Emphasized, content);
  heading->setObjectName(QStringLiteral("files-sheet-title"));
  layout->addWidget(heading);
  return layout;
}

}  // namespace

void showFilesAlert(QWidget* place, const QString& text, std::function<void()> closed) {
  showMacAlert(place, alertIcon(MacGlyph::WarningFill, kMacOrange), text, {},
               {{QStringLiteral("OK"), true, true, false, QStringLiteral("mac-alert-ok")}},
               [closed = std::move(closed)](const QVariant&) {
                 if (closed) closed();
               });
}

void confirmFiles(QWidget* place, const L& l, MacGlyph icon, const QString& title,
                  const QString& message, const QString& confirm, const QString& key,
                  std::function<void(bool)> done) {
  showMacAlert(
      place, alertIcon(icon, kMacRed), title, message,
      {{confirm, true, false, true, key},
       {l.pick("Cancel", "Отмена"), false, true, false, QStringLiteral("mac-cancel")}},
      [done = std::move(done)](const QVariant& answer) { done(answer == QVariant(true)); });
}

void askFilesName(QWidget* place, const L& l, const QString& title, const QString& initial,
                  const QString& ok, std::function<void(std::optional<QString>)> done) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("mac-files-name-sheet"));
  QVBoxLayout* layout = sheetLayout(content, title);
  auto* field = new MacTextField;
  field->setObjectName(QStringLiteral("mac-files-name"));
  field->setText(initial);
  field->setAutofocus(true);
  layout->addWidget(field);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPointer<QWidget> sheetContent(content);
  // Closes the sheet with the field's trimmed text, none when it is blank.
  auto finish = [sheetContent, field](bool confirmed) {
    if (!sheetContent) return;
    MacSheet* sheet = MacSheet::of(sheetContent);
    if (sheet == nullptr) return;
    const QString text = field->text().trimmed();
    sheet->finish(confirmed && !text.isEmpty() ? QVariant(text) : QVariant());
  };
  auto* cancel = new MacButton(l.pick("Cancel", "Отмена"), MacButtonKind::Secondary,
                               MacButtonSize::Regular, [finish] { finish(false); });
  cancel->setObjectName(QStringLiteral("mac-files-name-cancel"));
  auto* confirm =
      new MacButton(ok, MacButtonKind::Primary, MacButtonSize::Regular, [finish] { finish(true); });
  confirm->setObjectName(QStringLiteral("mac-files-name-ok"));
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  layout->addLayout(buttons);
  field->setOnSubmit([finish](const QString&) { finish(true); });
  showMacSheet(place, content, kSheetWidth, [done = std::move(done)](const QVariant& result) {
    done(result.isValid() ? std::optional<QString>(result.toString()) : std::nullopt);
  });
}

QColor tagColor(const QString& color) {
  const QString hex = color.startsWith(QLatin1Char('#')) ? color.mid(1) : color;
  bool ok = false;
  const uint value = hex.toUInt(&ok, 16);
  if (hex.size() != 6 || !ok) return QColor::fromRgb(0x9B9B9B);
  return QColor::fromRgb(QRgb(0xFF000000u | value));
}

void chooseFilesTag(QWidget* place, const L& l, const QString& title,
                    const QList<QJsonObject>& tags,
                    std::function<void(std::optional<QJsonObject>)> done) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("bulk-tag-sheet"));
  QVBoxLayout* layout = sheetLayout(content, title);
  auto* group = new MacGroup;
  QPointer<QWidget> sheetContent(content);
  auto finish = [sheetContent](const QVariant& value) {
    if (sheetContent != nullptr)
      if (MacSheet* sheet = MacSheet::of(sheetContent)) sheet->finish(value);
  };
  for (int i = 0; i < tags.size(); ++i) {
    const QJsonObject& tag = tags[i];
    auto* row = new MacRow(tag.value(QStringLiteral("name")).toString());
    row->setObjectName(QStringLiteral("bulk-tag-") + textForm(tag.value(QStringLiteral("id"))));
    row->setLeading(new TagDot(tagColor(tag.value(QStringLiteral("color")).toString())));
    row->setOnTap([finish, i] { finish(i); });
    // A row of the list, not a way on: no chevron.
    row->setTrailing(new QWidget);
    group->addRow(row);
  }
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(group);
  scroll->viewport()->setAutoFillBackground(false);
  group->setAutoFillBackground(false);
  scroll->setMaximumHeight(kTagListHeight);
  scroll->setMinimumHeight(std::min(kTagListHeight, group->sizeHint().height()));
  layout->addWidget(scroll);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new MacButton(l.pick("Cancel", "Отмена"), MacButtonKind::Secondary,
                               MacButtonSize::Regular, [finish] { finish({}); });
  cancel->setObjectName(QStringLiteral("bulk-tag-cancel"));
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  showMacSheet(place, content, kSheetWidth, [tags, done = std::move(done)](const QVariant& result) {
    const int index = result.isValid() ? result.toInt() : -1;
    done(index >= 0 && index < tags.size() ? std::optional<QJsonObject>(tags[index])
                                           : std::nullopt);
  });
}

}  // namespace app
