/*
 * Shows a fetched image in a zoomable view, hands other files to the desktop, and saves copies.
 * previewFile chooses between the image page and openInOtherApp; the page's share button goes
 * through shareFile, which asks a CopyTarget for a path and then calls copyToNewFile. Copying and
 * decoding run on the thread pool, and their results return through queued calls to the
 * interface's thread, where a guarded pointer is checked before any widget is touched. ImageView
 * keeps one decoded picture plus a zoom and a pan, from which fitted derives the rectangle to
 * paint.
 */
#include "files/viewer.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

#include "display.h"
#include "platform_bridge.h"
#include "state.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

// The image page's bar: its height and side margins, a button and its glyph's inset, the title's
// size; the broken-image mark, which is also the view's least size.
constexpr int kBarHeight = 44;
constexpr QMargins kBarMargins{6, 0, 6, 0};
constexpr QSize kBarButton{36, 32};
constexpr QMarginsF kBarGlyphInset{8, 6, 8, 6};
constexpr qreal kTitleSize = 17;
constexpr int kBrokenMark = 64;

LFn orWindow(LFn l, AppState& app) {
  if (l) return l;
  // The locale is read at each call, so the texts follow a change of language. app is held by
  // reference and must outlive the returned function.
  return [&app]() -> const L& { return windowL(app.locale()); };
}

Failure copyFailed(const QString& path, const QString& why) {
  return Failure::of(Failure::Kind::Other,
                     QStringLiteral("не удалось сохранить копию «%1»: %2").arg(path, why));
}

Result<Done> copyNow(const QString& source, const QString& target) {
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return copyFailed(target, in.errorString());
  // A new file beside the target, renamed over it once whole: a file of that name is replaced,
  // never written through, and a failure leaves it as it was.
  QSaveFile out(target);
  // Without this, QSaveFile could fall back to writing into the target itself where it cannot
  // create a temporary file, and a failure halfway would damage the old file. Now open fails
  // instead.
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return copyFailed(target, out.errorString());
  QByteArray chunk;
  while (!in.atEnd()) {
    // Reads 1 MiB at a time, so memory use does not grow with the file: 2.5 MiB takes three
    // rounds.
    chunk = in.read(1 << 20);
    // An empty chunk is a failure only together with an error.
    if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
      return copyFailed(target, in.errorString());
    // A short write counts as a failure. Returning before commit discards the temporary file.
    if (out.write(chunk) != chunk.size()) return copyFailed(target, out.errorString());
  }
  if (!out.commit()) return copyFailed(target, out.errorString());
  return Done{};
}

// A glyph drawn white on the image page's black.
class WhiteGlyphButton : public QAbstractButton {
 public:
  WhiteGlyphButton(MacGlyph glyph, const QString& label, QWidget* parent)
      : QAbstractButton(parent), glyph_(glyph) {
    // The button draws only its glyph, so the label reaches the user as the tooltip and the
    // accessible name.
    setAccessibleName(label);
    setToolTip(label);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kBarButton);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color(Qt::white);
    if (isDown()) color.setAlphaF(0.6);
    paintMacGlyph(painter, glyph_, QRectF(rect()).marginsRemoved(kBarGlyphInset), color);
  }

 private:
  MacGlyph glyph_;
};

}  // namespace

QString openFailedText(const L& l, const QString& message) {
  return l.pick("Could not open the file: ", "Не удалось открыть файл: ") + message;
}

SaveCopyDialog& SaveCopyDialog::shared() {
  // Built on first use and kept until exit. It holds no state of its own; each question gets a new
  // dialog.
  static SaveCopyDialog dialog;
  return dialog;
}

void SaveCopyDialog::ask(QWidget* context, const QString& name,
                         std::function<void(std::optional<QString>)> done) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  auto* dialog = new QFileDialog(context ? context->window() : nullptr,
                                 windowL(std::nullopt).pick("Save a copy…", "Сохранить копию…"),
                                 folder + QLatin1Char('/') + name);
  dialog->setObjectName(QStringLiteral("save-copy-dialog"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Both handlers share this flag. finished also fires after a file was chosen, and without the
  // flag done would then run a second time with no path.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [done, answered](const QString& path) {
                     *answered = true;
                     done(path);
                   });
  QObject::connect(dialog, &QDialog::finished, dialog, [done, answered](int) {
    if (!*answered) done(std::nullopt);
  });
  // Returns at once; the answer comes through the signals above, and the dialog deletes itself on
  // closing.
  dialog->open();
}

void copyToNewFile(const QString& source, const QString& target, QObject* context,
                   std::function<void(Result<Done>)> done) {
  QPointer<QObject> guard = context;
  // The copy runs to its end even when the context is destroyed meanwhile; only the report is
  // dropped.
  QThreadPool::globalInstance()->start([source, target, guard, done = std::move(done)] {
    Result<Done> result = copyNow(source, target);
    // Back on the interface's thread, where the context is checked: it may go meanwhile.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done, result = std::move(result)] {
          if (guard) done(result);
        },
        Qt::QueuedConnection);
  });
}

void previewFile(QWidget* context, AppState& app, const QString& path, const QString& name,
                 std::function<void()> done, CopyTarget* target, LFn l) {
  // The display name decides, not the path. Neither target nor the fallback language is needed on
  // this branch, as openInOtherApp sets its own.
  if (!isImageName(name)) return openInOtherApp(context, app, path, std::move(done), l);
  presentPage(context, new ImageViewerPage(name, path, target, orWindow(std::move(l), app)),
              std::move(done));
}

void openInOtherApp(QWidget* context, AppState& app, const QString& path,
                    std::function<void()> done, LFn l) {
  QPointer<QWidget> page = context;
  LFn lang = orWindow(std::move(l), app);
  app.bridge().openFileMac(
      path, context, [page, path, lang, done = std::move(done)](const Result<bool>& opened) {
        // Success needs both a completed call and a true answer. A completed call that answers
        // false gets its text from openerFailure, a failed one from the failure itself.
        if (opened.ok() && opened.value()) {
          if (done) done();
          return;
        }
        const QString message = opened.ok() ? openerFailure(path) : opened.failure().text;
        // With the page gone there is nowhere to show the message, but done still runs so that the
        // caller can go on.
        if (!page) {
          if (done) done();
          return;
        }
        AdaptiveUi(page, lang).say(openFailedText(lang(), message), done);
      });
}

void shareFile(QWidget* context, const QString& path, CopyTarget* target,
               std::function<void(Result<Done>)> done) {
  CopyTarget& asked = target ? *target : SaveCopyDialog::shared();
  QPointer<QWidget> page = context;
  asked.ask(context, QFileInfo(path).fileName(),
            [page, path, done = std::move(done)](const std::optional<QString>& chosen) {
              // Cancelling is reported as success, so callers show no error for it. A page that
              // closed during the question gets the same answer, and nothing is copied. Once the
              // copy has begun, done runs only if the page is still alive.
              if (!chosen || !page) return done(Done{});
              copyToNewFile(path, *chosen, page, done);
            });
}

// ---------------------------------------------------------------------------------------------

ImageView::ImageView(QString path, QWidget* parent) : QWidget(parent), path_(std::move(path)) {
  // No decoding starts here: the first one comes from resizeEvent, when the view has a real size.
  setObjectName(QStringLiteral("image-view"));
  setMinimumSize(kBrokenMark, kBrokenMark);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QImage decodeImageFile(const QString& path, QSize want) {
  QImageReader reader(path);
  // A picture that needs more memory than this is refused and comes back null, like an unreadable
  // file.
  reader.setAllocationLimit(ImageView::kAllocationLimitMb);
  // Applies the orientation stored in the file, so that a photo taken sideways appears upright.
  reader.setAutoTransform(true);
  const QSize whole = reader.size();
  // Only ever shrinks: 4000×3000 for a want of 1600×1600 is read as 1600×1200, while a 300×200
  // picture keeps its size.
  if (whole.isValid() && (whole.width() > want.width() || whole.height() > want.height()))
    reader.setScaledSize(whole.scaled(want, Qt::KeepAspectRatio));
  return reader.read();
}

// Works in device pixels: a view of 800×600 at ratio 2 asks for 1600×1200. Shrinking to 1200×900
// afterwards reads nothing, since the asked size already covers it. Growing to 1700×1000 does read
// again, because the union, 1700×1200, differs from what was asked.
void ImageView::decode() {
  const QSize want = size() * devicePixelRatioF();
  if (want.isEmpty()) return;
  // A picture already asked as large as the view, or one the file cannot give, is not read again.
  if (!asked_.isEmpty() && ((tried_ && image_.isNull()) || asked_.expandedTo(want) == asked_))
    return;
  asked_ = want;
  // A large picture takes a while to decode: off the interface's thread, the newest asked wins.
  const int generation = ++generation_;
  const qreal ratio = devicePixelRatioF();
  QPointer<ImageView> self(this);
  QThreadPool::globalInstance()->start([self, path = path_, want, ratio, generation] {
    QImage image = decodeImageFile(path, want);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, image = std::move(image), ratio, generation]() mutable {
          // If three resizes start decodes 1, 2 and 3, the answers of 1 and 2 are dropped in
          // whatever order they arrive.
          if (!self || generation != self->generation_) return;
          // Set before the check below, and for a null image too: this is what lets paintEvent
          // draw the broken mark.
          self->tried_ = true;
          // A failed larger read keeps the smaller picture shown.
          if (image.isNull() && !self->image_.isNull()) return;
          self->image_ = std::move(image);
          // Lets the picture report its size in widget units: 1600×1200 pixels at ratio 2 count as
          // 800×600, which is what fitted compares with the view.
          if (!self->image_.isNull()) self->image_.setDevicePixelRatio(ratio);
          self->clampPan();
          self->update();
        },
        Qt::QueuedConnection);
  });
}

// The rectangle for the picture in widget coordinates, centred and then moved by the pan. A
// 400×300 picture in an 800×800 view would scale to 800×600, but is held at 400×300. Zoom 2 then
// makes it 800×600, with its corner at (0, 100) when the pan is zero.
QRectF ImageView::fitted() const {
  if (image_.isNull()) return {};
  const QSizeF logical = image_.deviceIndependentSize();
  QSizeF box = logical.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  // Never larger than the picture's own size at 1×.
  if (box.width() > logical.width()) box = logical;
  box *= zoom_;
  return QRectF(QPointF(width() - box.width(), height() - box.height()) / 2 + pan_, box);
}

// Allows a pan of at most half the overhang on each axis, so no gap opens at an edge. A box 1200
// wide in a view of 800 may move 200 either way; a box that fits gets a limit of 0 and stays
// centred.
void ImageView::clampPan() {
  const QRectF box = fitted().translated(-pan_);
  const qreal dx = qMax<qreal>(0, (box.width() - width()) / 2);
  const qreal dy = qMax<qreal>(0, (box.height() - height()) / 2);
  pan_ = QPointF(qBound(-dx, pan_.x(), dx), qBound(-dy, pan_.y(), dy));
}

void ImageView::zoomAt(qreal factor, QPointF at) {
  const qreal next = qBound<qreal>(1, zoom_ * factor, 8);
  // At either limit nothing changes, so further scrolling does not shift the picture.
  if (next == zoom_) return;
  // The point under the cursor stays where it is.
  const QPointF centre = QPointF(width(), height()) / 2 + pan_;
  // Going from zoom 1 to 2 with the cursor 100 right of the picture's centre gives 100 × (1 − 2) =
  // −100. The centre moves 100 left, and the point, now 200 from it, stays under the cursor. The
  // old zoom is needed here, so it is replaced only afterwards; clampPan may still shift the point
  // near an edge.
  pan_ += (at - centre) * (1 - next / zoom_);
  zoom_ = next;
  clampPan();
  update();
}

void ImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!image_.isNull()) {
    painter.drawImage(fitted(), image_);
    return;
  }
  // Until the first answer nothing is drawn, so a slow decode is not mistaken for a broken file.
  if (!tried_) return;
  // The broken-image mark: a photo crossed out.
  painter.setRenderHint(QPainter::Antialiasing);
  QColor color(Qt::white);
  color.setAlphaF(0.54);
  const QRectF box(QPointF(width() - kBrokenMark, height() - kBrokenMark) / 2,
                   QSizeF(kBrokenMark, kBrokenMark));
  paintMacGlyph(painter, MacGlyph::Photo, box, color);
  painter.setPen(QPen(color, 4, Qt::SolidLine, Qt::RoundCap));
  // The ends are pulled in by 4 on each axis so that the rounded caps of the thick pen stay inside
  // the mark.
  painter.drawLine(box.topRight() + QPointF(-4, 4), box.bottomLeft() + QPointF(4, -4));
}

void ImageView::resizeEvent(QResizeEvent*) {
  // decode returns early unless the view has outgrown the size last asked for. The pan is clamped
  // either way, because its limits depend on the view's size.
  decode();
  clampPan();
}

void ImageView::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y();
  if (steps == 0) return;
  // A power makes steps add up: two turns of 60 zoom exactly as much as one of 120, about 1.2
  // times, and turning back by the same amount undoes it, short of the limits.
  zoomAt(std::pow(1.0015, steps), event->position());
  event->accept();
}

void ImageView::mousePressEvent(QMouseEvent* event) {
  dragFrom_ = event->position();
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  pan_ += event->position() - dragFrom_;
  // Moving the start point along makes each event add only its own step. Measured from the press,
  // earlier movement would be counted again.
  dragFrom_ = event->position();
  clampPan();
  update();
}

void ImageView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Any zoom above the fitted size returns to it, and the pan is cleared with it because the
  // picture then needs none. From the fitted size it zooms 2.5 times about the clicked point.
  if (zoom_ > 1) {
    zoom_ = 1;
    pan_ = {};
    update();
  } else {
    zoomAt(2.5, event->position());
  }
}

// ---------------------------------------------------------------------------------------------

ImageViewerPage::ImageViewerPage(const QString& name, const QString& path, CopyTarget* target,
                                 LFn l, QWidget* parent)
    : QWidget(parent),
      path_(path),
      target_(target),
      l_(l ? std::move(l) : LFn([]() -> const L& { return windowL(std::nullopt); })) {
  setObjectName(QStringLiteral("image-page"));
  // Tells Qt not to clear the background first, so paintEvent must cover the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setFixedHeight(kBarHeight);
  auto* back = new WhiteGlyphButton(MacGlyph::ChevronLeft, l_().pick(texts::kBack), bar);
  back->setObjectName(QStringLiteral("image-back"));
  connect(back, &QAbstractButton::clicked, this, [this] {
    // The navigator is looked up on each click, since the page may not yet be inside one while it
    // is being built.
    if (AdaptiveNavigator* navigator = AdaptiveNavigator::of(this)) navigator->pop();
  });
  auto* title = new MacLabel(name, MacTextStyle::Body, bar);
  title->setObjectName(QStringLiteral("image-title"));
  title->setFont(MacText::font(kTitleSize, QFont::DemiBold));
  title->setColor(QColor(Qt::white));
  title->setMaxLines(1);
  title->setAlignment(Qt::AlignCenter);
  share_ = new WhiteGlyphButton(MacGlyph::ArrowUpRightSquare, l_().pick(texts::kSendACopy), bar);
  share_->setObjectName(QStringLiteral("image-share"));
  connect(share_, &QAbstractButton::clicked, this, &ImageViewerPage::share);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(kBarMargins);
  barLayout->addWidget(back);
  // The stretch gives the title all the width between the two buttons; a long name is held to one
  // line.
  barLayout->addWidget(title, 1);
  barLayout->addWidget(share_);
  layout->addWidget(bar);
  view_ = new ImageView(path, this);
  layout->addWidget(view_, 1);
}

void ImageViewerPage::share() {
  // The question and the copy may outlast the page, hence the guarded pointer. A finished or
  // cancelled copy stays silent; only a failure is said.
  QPointer<ImageViewerPage> self = this;
  shareFile(this, path_, target_, [self](Result<Done> result) {
    if (!self || result.ok()) return;
    AdaptiveUi(self, self->l_).say(result.failure().text);
  });
}

void ImageViewerPage::paintEvent(QPaintEvent*) {
  // This black is the backdrop for the white bar glyphs and title, and for the area the picture
  // leaves free.
  QPainter(this).fillRect(rect(), Qt::black);
}

}  // namespace app
