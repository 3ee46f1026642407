#pragma once

// Quick Look: one shared preview panel (the host's stand-in for the system's panel) that shows
// the file its data source gives: an image through the viewer's decoder at the panel's size, the
// beginning of a plain text, the pages of a PDF, or for anything else its icon, name, size and
// kind with an Open button. Reading and decoding run off the interface's thread. A shown panel
// keeps its place when a new file comes; Space or Escape closes it, also from its owner, the main
// window, above which it floats.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "pdf_pages.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace app {
class L;
}

namespace runner {

// What the panel asks of its data source.
class QuickLookDataSource {
 public:
  virtual ~QuickLookDataSource() = default;
  virtual int numberOfPreviewItems() const = 0;
  // The file at the index; none while there is nothing to show.
  virtual std::optional<QUrl> previewItemAt(int index) const = 0;
};

enum class PreviewKind { Image, Text, Pdf, Other };

// The kind of preview a local file gets, by its content type.
PreviewKind previewKindOf(const QString& path);

// What a file's preview holds, read and decoded off the interface's thread.
struct Preview {
  PreviewKind kind = PreviewKind::Other;
  QString path;
  QString name;
  qint64 size = -1;           // none for a file that cannot be read
  QString typeName;           // the content type's own description
  QImage image;               // Image
  QString text;               // Text: its beginning
  std::vector<QImage> pages;  // Pdf: the first pages, within the helper's bounds
  int pageCount = 0;          // Pdf: all of them
};

// Reads and decodes the file for a panel of the given size (device pixels), PDF pages through the
// renderer. Blocks.
Preview readPreview(const QString& path, QSize want, const PdfPageRenderer& pdf);

class QuickLookPanel : public QWidget {
  Q_OBJECT
 public:
  // The one panel of the application, made on first use.
  static QuickLookPanel* shared();
  // Whether the one panel is on screen; makes none.
  static bool isShown();
  // The window the panel floats above, which it follows: it never keeps the application alive
  // without it, takes Space and Escape from it and sends it the arrow keys.
  static void setOwner(QWidget* window);

  void setDataSource(QuickLookDataSource* source) { source_ = source; }
  // What draws PDF pages: the helper beside the executable unless set.
  void setPdfRenderer(PdfPageRenderer renderer) { pdf_ = std::move(renderer); }
  // The language of the panel's own texts: the system's unless set.
  void setLanguage(std::function<const app::L&()> language) { language_ = std::move(language); }
  // Shows the data source's first item again (nothing when it has none).
  void reloadData();
  // Shows the panel in front, with the keyboard.
  void makeKeyAndOrderFront();

  // The preview on show, when its reading has finished.
  const std::optional<Preview>& preview() const { return preview_; }

 Q_SIGNALS:
  // The preview of the file now shown is on the panel.
  void shown();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit QuickLookPanel(QWidget* parent = nullptr);
  void show(const Preview& preview);
  // Within the available room of its screen, over the owner the first time.
  void placeOnScreen();

  QuickLookDataSource* source_ = nullptr;
  PdfPageRenderer pdf_;
  std::function<const app::L&()> language_;
  QScrollArea* scroll_;
  std::optional<Preview> preview_;
  // Only the reading of the latest file is shown.
  quint64 generation_ = 0;
};

// The panel's data source: the one file "quickLook" gave last, kept when the panel closes.
class QuickLookSource final : public QuickLookDataSource {
 public:
  static QuickLookSource& shared();

  // Takes the file, makes itself the panel's source and reloads it; a hidden panel comes to the
  // front, a shown one keeps its place.
  void show(const QUrl& file);

  int numberOfPreviewItems() const override { return url ? 1 : 0; }
  std::optional<QUrl> previewItemAt(int) const override { return url; }

  std::optional<QUrl> url;
};

}  // namespace runner
