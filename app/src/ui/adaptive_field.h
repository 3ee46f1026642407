#pragma once

// The text-field row of the adaptive layer.

#include <QWidget>

#include <functional>

class QLineEdit;

namespace app {

// The keyboard a text-field row asks for.
enum class AdaptiveKeyboard { Text, Email, Url, Number, Phone };

// A borderless text field in a form row; the label is its placeholder.
class AdaptiveField : public QWidget {
  Q_OBJECT
 public:
  AdaptiveField(const QString& label, AdaptiveKeyboard keyboard = AdaptiveKeyboard::Text,
                std::function<void(const QString&)> onChanged = {}, const QString& key = {},
                QWidget* parent = nullptr);
  QString text() const;
  void setText(const QString& text);
  void setLabel(const QString& label);
  void setOnChanged(std::function<void(const QString&)> onChanged);
  QLineEdit* editor() const { return edit_; }

 private:
  QLineEdit* edit_;
  std::function<void(const QString&)> onChanged_;
};

}  // namespace app
