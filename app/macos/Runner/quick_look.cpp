#include "quick_look.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "display.h"
#include "files/viewer.h"
#include "l10n/app_localizations.h"
#include "ui/macos/widgets_file_card.h"

namespace runner {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 520;
// How much of a text file the panel shows.
constexpr qint64 kTextBytes = 64 * 1024;
constexpr int kMargin = 12;

QString textBeginning(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = file.read(kTextBytes);
  // A character cut at the end is left out, not shown as a replacement.
  while (!bytes.isEmpty() && (uchar(bytes.back()) & 0xC0) == 0x80) bytes.chop(1);
  if (!bytes.isEmpty() && uchar(bytes.back()) >= 0xC0) bytes.chop(1);
  return QString::fromUtf8(bytes);
}

// Every text of the panel is a name or a fact of the file, shown as it is: a label left to guess
// would draw a name such as "<font size=7>…" as markup.
QLabel* textLabel(const QString& text, const QString& key = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(key);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLabel* pictureLabel(const QImage& image, const QString& key) {
  auto* label = new QLabel;
  label->setObjectName(key);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(QPixmap::fromImage(image));
  return label;
}

QPointer<QuickLookPanel>& onePanel() {
  static QPointer<QuickLookPanel> panel;
  return panel;
}

QPointer<QWidget>& panelOwner() {
  static QPointer<QWidget> owner;
  return owner;
}

// What a text field with the window's keyboard types or edits with stays its own.
bool typing(const QWidget& window) {
  const QWidget* focus = window.focusWidget();
  return focus != nullptr && focus->testAttribute(Qt::WA_InputMethodEnabled);
}

bool closingKey(const QKeyEvent& key) {
  return (key.key() == Qt::Key_Space || key.key() == Qt::Key_Escape) &&
         !(key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

bool arrowKey(int key) {
  return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Right;
}

}  // namespace

PreviewKind previewKindOf(const QString& path) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  if (type.inherits(QStringLiteral("application/pdf"))) return PreviewKind::Pdf;
  if (type.name().startsWith(QLatin1String("image/")) &&
      app::isImageName(QFileInfo(path).fileName()))
    return PreviewKind::Image;
  if (type.inherits(QStringLiteral("text/plain"))) return PreviewKind::Text;
  return PreviewKind::Other;
}

Preview readPreview(const QString& path, QSize want, const PdfPageRenderer& pdf) {
  Preview preview;
  preview.path = path;
  const QFileInfo info(path);
  preview.name = info.fileName();
  if (info.isFile()) preview.size = info.size();
  // A type the system does not know has no kind to name: its description would be the word
  // "unknown" in the system's language, not the window's.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  if (!type.isDefault()) preview.typeName = type.comment();
  preview.kind = previewKindOf(path);
  switch (preview.kind) {
    case PreviewKind::Image:
      preview.image = app::decodeImageFile(path, want);
      break;
    case PreviewKind::Text:
      preview.text = textBeginning(path);
      break;
    case PreviewKind::Pdf:
      if (app::Result<PdfPages> drawn = pdf.render(path, want.width())) {
        preview.pages = std::move(drawn.value().pages);
        preview.pageCount = drawn->pageCount;
      }
      break;
    case PreviewKind::Other:
      break;
  }
  // What could not be read or decoded is shown as any other file.
  if ((preview.kind == PreviewKind::Image && preview.image.isNull()) ||
      (preview.kind == PreviewKind::Pdf && preview.pages.empty()))
    preview.kind = PreviewKind::Other;
  return preview;
}

QuickLookPanel* QuickLookPanel::shared() {
  QPointer<QuickLookPanel>& panel = onePanel();
  if (!panel) panel = new QuickLookPanel(panelOwner());
  return panel;
}

bool QuickLookPanel::isShown() {
  return onePanel() && onePanel()->isVisible();
}

void QuickLookPanel::setOwner(QWidget* window) {
  panelOwner() = window;
  if (QuickLookPanel* panel = onePanel()) panel->setParent(window, Qt::Tool);
}

// A tool window over its owner: the desktop keeps it above the owner, and the application's end
// with the owner's last window does not wait for it.
QuickLookPanel::QuickLookPanel(QWidget* parent) : QWidget(parent, Qt::Tool) {
  setObjectName(QStringLiteral("quick-look"));
  setAttribute(Qt::WA_DeleteOnClose, false);
  resize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(scroll_);
  setFocusPolicy(Qt::StrongFocus);
}

void QuickLookPanel::reloadData() {
  const quint64 generation = ++generation_;
  const std::optional<QUrl> item =
      source_ && source_->numberOfPreviewItems() > 0 ? source_->previewItemAt(0) : std::nullopt;
  if (!item || !item->isLocalFile()) {
    preview_.reset();
    delete scroll_->takeWidget();
    return;
  }
  const QString path = item->toLocalFile();
  setWindowTitle(QFileInfo(path).fileName());
  // The room inside the margins, beside a vertical scroll bar (the pages of a PDF need one).
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const QSize want =
      (size().expandedTo(QSize(kWidth, kHeight)) - QSize(2 * kMargin + bar, 2 * kMargin)) *
      devicePixelRatioF();
  QPointer<QuickLookPanel> self = this;
  QThreadPool::globalInstance()->start([self, generation, path, want, pdf = pdf_] {
    Preview read = readPreview(path, want, pdf);
    QMetaObject::invokeMethod(
        qApp,
        [self, generation, read = std::move(read)] {
          if (self && self->generation_ == generation) self->show(read);
        },
        Qt::QueuedConnection);
  });
}

void QuickLookPanel::show(const Preview& preview) {
  preview_ = preview;
  const app::L& l = language_ ? language_() : app::windowL(std::nullopt);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  switch (preview.kind) {
    case PreviewKind::Image: {
      QImage image = preview.image;
      image.setDevicePixelRatio(devicePixelRatioF());
      column->addWidget(pictureLabel(image, QStringLiteral("quick-look-image")), 1);
      break;
    }
    case PreviewKind::Text: {
      auto* text = new QPlainTextEdit(preview.text);
      text->setObjectName(QStringLiteral("quick-look-text"));
      text->setReadOnly(true);
      text->setFocusPolicy(Qt::NoFocus);
      text->setFrameShape(QFrame::NoFrame);
      column->addWidget(text, 1);
      break;
    }
    case PreviewKind::Pdf: {
      auto* pages = new QWidget;
      pages->setObjectName(QStringLiteral("quick-look-pdf"));
      auto* stack = new QVBoxLayout(pages);
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(kMargin);
      for (std::size_t i = 0; i < preview.pages.size(); ++i) {
        QImage page = preview.pages[i];
        page.setDevicePixelRatio(devicePixelRatioF());
        stack->addWidget(pictureLabel(page, QStringLiteral("quick-look-page-%1").arg(i + 1)));
      }
      if (preview.pageCount > int(preview.pages.size())) {
        auto* more = textLabel(l.pick("Pages shown: %1 of %2", "Показано страниц: %1 из %2")
                                   .arg(preview.pages.size())
                                   .arg(preview.pageCount));
        stack->addWidget(more);
      }
      column->addWidget(pages);
      break;
    }
    case PreviewKind::Other: {
      auto* card = new QWidget;
      card->setObjectName(QStringLiteral("quick-look-other"));
      auto* lines = new QVBoxLayout(card);
      lines->setAlignment(Qt::AlignCenter);
      auto* icon = new app::FileTypeIcon(preview.name, 96);
      lines->addWidget(icon, 0, Qt::AlignHCenter);
      auto* name = textLabel(preview.name, QStringLiteral("quick-look-name"));
      name->setWordWrap(true);
      QFont bold = name->font();
      bold.setBold(true);
      name->setFont(bold);
      lines->addWidget(name);
      QStringList facts;
      if (preview.size >= 0) facts << app::humanSize(double(preview.size), l);
      if (!preview.typeName.isEmpty()) facts << preview.typeName;
      auto* about =
          textLabel(facts.join(QStringLiteral(" · ")), QStringLiteral("quick-look-about"));
      lines->addWidget(about);
      auto* open = new QPushButton(l.pick("Open", "Открыть"));
      open->setObjectName(QStringLiteral("quick-look-open"));
      open->setFocusPolicy(Qt::NoFocus);
      const QString path = preview.path;
      connect(open, &QPushButton::clicked, this,
              [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
      lines->addWidget(open, 0, Qt::AlignHCenter);
      column->addStretch(1);
      column->addWidget(card);
      column->addStretch(1);
      break;
    }
  }
  // The earlier preview goes with it.
  scroll_->setWidget(content);
  Q_EMIT shown();
}

void QuickLookPanel::makeKeyAndOrderFront() {
  placeOnScreen();
  QWidget::show();
  raise();
  activateWindow();
  setFocus();
}

void QuickLookPanel::placeOnScreen() {
  QWidget* owner = parentWidget();
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  if (owner && !testAttribute(Qt::WA_Moved))
    move(owner->frameGeometry().center() - QPoint(width() / 2, height() / 2));
  QScreen* screen = QGuiApplication::screenAt(geometry().center());
  if (!screen) screen = owner ? owner->screen() : this->screen();
  const QRect room = screen->availableGeometry();
  resize(size().boundedTo(room.marginsRemoved(frame).size()));
  // move() places the frame, which the room must hold.
  const QRect outer = geometry().marginsAdded(frame);
  move(std::clamp(outer.left(), room.left(), room.right() + 1 - outer.width()),
       std::clamp(outer.top(), room.top(), room.bottom() + 1 - outer.height()));
}

void QuickLookPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  // The owner's selection moves under the panel, as it would with the owner in front.
  if (QWidget* owner = parentWidget(); owner && arrowKey(event->key())) {
    QWidget* target = owner->focusWidget() ? owner->focusWidget() : owner;
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(),
                   event->isAutoRepeat(), ushort(event->count()));
    QCoreApplication::sendEvent(target, &copy);
    return;
  }
  QWidget::keyPressEvent(event);
}

void QuickLookPanel::showEvent(QShowEvent* event) {
  qApp->installEventFilter(this);
  QWidget::showEvent(event);
}

void QuickLookPanel::hideEvent(QHideEvent* event) {
  qApp->removeEventFilter(this);
  QWidget::hideEvent(event);
}

// While the panel is shown, Space and Escape close it from its owner too, unless a text field
// there has the keyboard. The shortcut check comes first: taken here, no shortcut of the owner
// fires instead.
bool QuickLookPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  QWidget* owner = parentWidget();
  if (!owner || !watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != owner ||
      !closingKey(*static_cast<QKeyEvent*>(event)) || typing(*owner))
    return false;
  event->accept();
  if (event->type() == QEvent::KeyPress) hide();
  return true;
}

QuickLookSource& QuickLookSource::shared() {
  static QuickLookSource source;
  return source;
}

void QuickLookSource::show(const QUrl& file) {
  url = file;
  QuickLookPanel* panel = QuickLookPanel::shared();
  if (!panel) return;
  panel->setDataSource(this);
  panel->reloadData();
  if (!panel->isVisible()) panel->makeKeyAndOrderFront();
}

}  // namespace runner
