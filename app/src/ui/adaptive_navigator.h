#pragma once

// The stack of pages of the adaptive layer.

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedLayout;

namespace app {

// A stack of pages (the file-details and sharing chains live in one, inside a sheet). A pushed page
// stays until it is popped, with or without a value; popping the first page empties the stack and
// emits emptied() for the owner to close its sheet.
class AdaptiveNavigator : public QWidget {
  Q_OBJECT
 public:
  explicit AdaptiveNavigator(QWidget* root = nullptr, QWidget* parent = nullptr);
  // The navigator a page stands in, or null.
  static AdaptiveNavigator* of(const QWidget* page);
  void push(QWidget* page, std::function<void(std::optional<QVariant>)> done = {});
  // Closes the top page with a value (none: the back action).
  void pop(std::optional<QVariant> value = std::nullopt);
  QWidget* top() const;
  int depth() const;

 Q_SIGNALS:
  void emptied();

 private:
  struct Entry {
    QPointer<QWidget> page;
    std::function<void(std::optional<QVariant>)> done;
  };
  QStackedLayout* stack_;
  QList<Entry> entries_;
};

}  // namespace app
