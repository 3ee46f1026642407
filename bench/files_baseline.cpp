// The baseline of the files benchmark: a minimal Qt Widgets program that asks the core over its
// control socket as the files page does ("list_children", one connection a call) and shows the
// listing in a QTableView over a QStandardItemModel and a QSortFilterProxyModel: folders first by
// name, filtered by the name as typed in a line edit.
//   bench_files_baseline SOCKET FROM_ID FOLDER_ID ROWS
// It shows the folder FROM_ID (where FOLDER_ID is listed), then takes the commands of
// files_side.h; "open" waits for ROWS rows.

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>
#include <optional>

#include "control_call.h"
#include "files_side.h"

namespace {

namespace side = sk::bench::files;

// These roles are set on the name item in column 0 only: the id is what rowOf and the double-click
// handler read, the sort key is what the proxy compares.
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kSortRole = Qt::UserRole + 2;

using sk::bench::call;
using sk::bench::Outcome;

QString sizeText(const QJsonObject& node, bool folder) {
  if (folder) {
    // isDouble is the test for any JSON number, so a missing or null count shows a dash while an
    // empty folder still reads "0 items".
    const QJsonValue count = node.value(QStringLiteral("children_count"));
    return count.isDouble() ? QStringLiteral("%1 items").arg(count.toInteger())
                            : QStringLiteral("—");
  }
  const QJsonValue size = node.value(QStringLiteral("size"));
  return size.isDouble() ? QLocale::system().formattedDataSize(size.toInteger())
                         : QStringLiteral("—");
}

class Window : public QWidget {
 public:
  explicit Window(QString socket) : socket_(std::move(socket)) {
    auto* layout = new QVBoxLayout(this);
    // The layout makes the two widgets children of this window although they are members. Members
    // are destroyed before the QWidget base and then leave its child list, so they are not deleted
    // twice.
    layout->addWidget(&field_);
    layout->addWidget(&view_);
    proxy_.setSortRole(kSortRole);
    proxy_.setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Filtering keeps the default display role, so typed text is matched against the name as
    // shown, not against the prefixed sort key.
    proxy_.setFilterKeyColumn(0);
    view_.setModel(&proxy_);
    // Header clicks do not reorder the rows; the order comes from the sort call in fill.
    view_.setSortingEnabled(false);
    view_.setSelectionBehavior(QAbstractItemView::SelectRows);
    view_.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_.setAlternatingRowColors(true);
    view_.setShowGrid(false);
    view_.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_.verticalHeader()->hide();
    // A fixed height for each row keeps the view from sizing rows by their content.
    view_.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_.verticalHeader()->setDefaultSectionSize(28);
    view_.horizontalHeader()->setStretchLastSection(true);
    field_.setPlaceholderText(QStringLiteral("Search in folder"));
    // The text is taken literally, so a dot matches only a dot. Blank input trims to an empty
    // pattern, which lets every row through.
    connect(&field_, &QLineEdit::textChanged, this,
            [this](const QString& text) { proxy_.setFilterFixedString(text.trimmed()); });
    connect(&view_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { list(index.data(kIdRole).toString()); });
  }

  // The outcome arrives in a callback, so callers wait on shown_ or failure_. A failed call leaves
  // the earlier listing and shown_ as they were.
  void list(const QString& folderId) {
    call(socket_,
         {{QStringLiteral("cmd"), QStringLiteral("list_children")},
          {QStringLiteral("folder_id"), folderId}},
         [this, folderId](Outcome outcome) {
           if (const auto* failure = std::get_if<QString>(&outcome)) {
             failure_ = *failure;
             return;
           }
           // The result may be a bare array or an object with an "items" array; any other shape
           // gives an empty table.
           const QJsonValue& result = std::get<QJsonValue>(outcome);
           fill(result.isArray() ? result.toArray()
                                 : result.toObject().value(QStringLiteral("items")).toArray());
           // Set only after fill, so whoever sees the new id here also finds its rows in the
           // proxy.
           shown_ = folderId;
         });
  }

  // A model of its own for each listing, made whole before the proxy sorts it once.
  void fill(const QJsonArray& nodes) {
    auto model = std::make_unique<QStandardItemModel>(static_cast<int>(nodes.size()), 3);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Modified"), QStringLiteral("Size")});
    const QLocale locale = QLocale::system();
    for (int row = 0; row < nodes.size(); ++row) {
      const QJsonObject node = nodes[row].toObject();
      const QString name = node.value(QStringLiteral("name")).toString();
      const bool folder = node.value(QStringLiteral("type")).toString() == QLatin1String("folder");
      auto* nameItem = new QStandardItem(name);
      // Going through QVariant turns a numeric id into text too: 42 becomes "42", where
      // QJsonValue::toString would give an empty string.
      nameItem->setData(node.value(QStringLiteral("id")).toVariant().toString(), kIdRole);
      // The leading digit puts folders first whatever their names: folder "Zeta" gets "0zeta" and
      // file "alpha" gets "1alpha", so Zeta precedes alpha. Lowering the name makes the order
      // ignore case.
      nameItem->setData(QString(QLatin1Char(folder ? '0' : '1') + name.toLower()), kSortRole);
      model->setItem(row, 0, nameItem);
      // A missing or unreadable date gives an invalid QDateTime, which leaves the cell blank.
      const QDateTime modified = QDateTime::fromString(
          node.value(QStringLiteral("modified_at")).toString(), Qt::ISODateWithMs);
      model->setItem(
          row, 1,
          new QStandardItem(modified.isValid() ? locale.toString(modified, QLocale::ShortFormat)
                                               : QString()));
      auto* size = new QStandardItem(sizeText(node, folder));
      size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      model->setItem(row, 2, size);
    }
    // The proxy moves to the new model before the assignment to model_ frees the old one; the
    // other order would delete a model the proxy still uses.
    proxy_.setSourceModel(model.get());
    model_ = std::move(model);
    proxy_.sort(0);
  }

  // The row of the id in the view, or none.
  std::optional<QModelIndex> rowOf(const QString& id) const {
    // The search runs over the proxy, so a row hidden by the filter is not found, and an empty
    // listing gives none. The index returned is in column 0, the cell that holds the id.
    const auto found = proxy_.match(proxy_.index(0, 0), kIdRole, id, 1, Qt::MatchExactly);
    if (found.isEmpty()) return std::nullopt;
    return found.first();
  }

  QString socket_;
  QLineEdit field_;
  QTableView view_;
  QSortFilterProxyModel proxy_;
  // Owns the current listing; the proxy only points to it.
  std::unique_ptr<QStandardItemModel> model_;
  QString shown_;
  // No later success clears this, so after one failed call "open" keeps answering with an error.
  std::optional<QString> failure_;
};

}  // namespace

int main(int argc, char** argv) {
  // Built before the argument check because QApplication removes the options Qt itself understands
  // from argc and argv. The five left are the program name and its four arguments.
  QApplication application(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET FROM_ID FOLDER_ID ROWS\n", argv[0]);
    return 2;
  }
  const QString fromId = QString::fromUtf8(argv[2]);
  const QString folderId = QString::fromUtf8(argv[3]);
  const int rows = std::atoi(argv[4]);
  Window window(QString::fromLocal8Bit(argv[1]));
  window.resize(1100, 800);
  window.show();
  window.list(fromId);
  // A failure also ends the wait, so it is tested again before the first paint is awaited.
  if (!side::until([&] { return window.shown_ == fromId || window.failure_; }) || window.failure_ ||
      !side::painted(window.view_.viewport())) {
    side::say(QStringLiteral("error the first listing did not come: ") +
              window.failure_.value_or(QString()));
    return 1;
  }
  // Keys go to whichever widget has the focus, so "key" reaches the line edit only after "field"
  // has clicked it.
  window.view_.setFocus();

  using side::say;
  // The handlers capture locals of main by reference, which stay alive until exec returns. Each
  // answers with one string, starting with "error" when its step failed.
  side::Commands commands({
      {"open",
       [&] {
         const auto row = window.rowOf(folderId);
         if (!row) return QStringLiteral("error the folder is not listed");
         // The row must be scrolled into the viewport first, since visualRect gives the place to
         // click and a row out of sight cannot be hit.
         window.view_.scrollTo(*row);
         side::doubleClick(window.view_.viewport(), window.view_.visualRect(*row).center());
         // The id alone is not enough: the row count must equal ROWS too. It is counted after
         // filtering, so text left in the field can keep it from matching.
         if (!side::until([&] {
               return window.failure_ ||
                      (window.shown_ == folderId && window.proxy_.rowCount() == rows);
             }) ||
             window.failure_ || !side::painted(window.view_.viewport()))
           return QStringLiteral("error the folder was not shown (%1 rows): %2")
               .arg(window.proxy_.rowCount())
               .arg(window.failure_.value_or(QString()));
         return QStringLiteral("drawn %1").arg(window.proxy_.rowCount());
       }},
      {"scroll", [&] { return side::scrolled(&window); }},
      {"all",
       [&] {
         if (auto error = side::selectAll(window.view_.viewport())) return *error;
         // selectedRows lists a row once if all its columns are selected, so the number is rows
         // and not cells.
         return QStringLiteral("selected %1")
             .arg(window.view_.selectionModel()->selectedRows().size());
       }},
      {"field",
       [&] {
         QTest::mouseClick(&window.field_, Qt::LeftButton);
         return window.field_.hasFocus() ? QStringLiteral("focused")
                                         : QStringLiteral("error the field took no focus");
       }},
      {"key",
       [&] {
         QWidget* focus = QApplication::focusWidget();
         if (!focus) return QStringLiteral("error nothing has the focus");
         // Typing into the line edit emits textChanged, which refilters the proxy directly, so
         // rowCount below already reflects the new text. With "7" in the field, "file17" stays and
         // "file18" goes.
         QTest::keyClick(focus, Qt::Key_7);
         if (!side::painted(window.view_.viewport())) return QStringLiteral("error not painted");
         return QStringLiteral("filtered %1").arg(window.proxy_.rowCount());
       }},
      {"widgets", [&] { return QStringLiteral("widgets %1").arg(side::widgetCount(&window)); }},
  });
  // Announced only once the first listing is painted and the commands are in place.
  say(QStringLiteral("ready"));
  return application.exec();
}
