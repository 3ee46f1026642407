#pragma once

// What becomes of a file once it is fetched to this machine: an image is shown here, anything
// else goes to the desktop's application for its type, and a copy is sent on as a new file the
// user names.

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "result.h"
#include "ui/adaptive_page.h"

class QAbstractButton;

namespace app {

class AppState;

// Where "Send a copy" puts a fetched file.
class CopyTarget {
 public:
  virtual ~CopyTarget() = default;
  // Asks for the path of a new copy of a file named name; none when the user cancelled.
  virtual void ask(QWidget* context, const QString& name,
                   std::function<void(std::optional<QString>)> done) = 0;
};

// The desktop's "Save a copy…" file dialog.
class SaveCopyDialog final : public CopyTarget {
 public:
  void ask(QWidget* context, const QString& name,
           std::function<void(std::optional<QString>)> done) override;
  static SaveCopyDialog& shared();
};

// Writes a new file at target with the bytes of source, on the blocking pool; an existing target
// is replaced by the new file as a whole, never written through. done runs on the interface's
// thread while context lives.
void copyToNewFile(const QString& source, const QString& target, QObject* context,
                   std::function<void(Result<Done>)> done);

// An image (by its display name) on the image page over the context, done when that closes;
// any other file through openInOtherApp. target: where the image page sends a copy (none: the
// save dialog); l: the pages' language (none: the window's).
void previewFile(QWidget* context, AppState& app, const QString& path, const QString& name,
                 std::function<void()> done = {}, CopyTarget* target = nullptr, LFn l = {});
// Has the desktop open the file in its application for the type; a failure is said over the
// context while it is shown. done runs after that.
void openInOtherApp(QWidget* context, AppState& app, const QString& path,
                    std::function<void()> done = {}, LFn l = {});
// Sends a copy of the file on: the new file the target names gets its bytes. A cancelled
// question is done too; a failed copy is the failure.
void shareFile(QWidget* context, const QString& path, CopyTarget* target,
               std::function<void(Result<Done>)> done);

// "Could not open the file: " and the opener's message.
QString openFailedText(const L& l, const QString& message);

// The picture of a local file decoded no larger than want (in device pixels, its shape kept) and
// within the reader's allocation limit; a null image for a file that gives none. Safe off the
// interface's thread.
QImage decodeImageFile(const QString& path, QSize want);

// The zoomable image of a local file. The file is decoded off the interface's thread, no larger
// than the view (in device pixels) and within the reader's allocation limit, again when the view
// grows.
class ImageView : public QWidget {
  Q_OBJECT
 public:
  explicit ImageView(QString path, QWidget* parent = nullptr);
  // Whether the file gave an image (false before the first decode and for an unreadable one).
  bool decoded() const { return !image_.isNull(); }
  // Whether a decode has answered: from then on an unreadable file shows the broken mark.
  bool answered() const { return tried_; }
  const QImage& image() const { return image_; }
  qreal zoom() const { return zoom_; }
  // Zooms by the factor about the point (widget coordinates); 1 to 8 times the fitted size.
  void zoomAt(qreal factor, QPointF at);

  // The largest image the reader decodes, in megabytes.
  static constexpr int kAllocationLimitMb = 256;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void decode();
  QRectF fitted() const;
  void clampPan();

  QString path_;
  QImage image_;
  QSize asked_;         // the size the last decode was started for
  int generation_ = 0;  // of the last decode started: only its answer is taken
  bool tried_ = false;  // a decode has answered
  qreal zoom_ = 1;
  QPointF pan_;
  QPointF dragFrom_;
};

// The image page: black, the display name in the bar, a share action and the image.
class ImageViewerPage : public QWidget {
  Q_OBJECT
 public:
  ImageViewerPage(const QString& name, const QString& path, CopyTarget* target = nullptr,
                  LFn l = {}, QWidget* parent = nullptr);
  ImageView* view() const { return view_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void share();

  QString path_;
  CopyTarget* target_;
  LFn l_;
  ImageView* view_;
  QAbstractButton* share_;
};

}  // namespace app
