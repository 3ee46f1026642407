#pragma once

// The exclusions editor of one sync pair: the pair's own masks, each change saving the whole list
// with "pair_ignore_set"; the list shown is always the one the core confirmed.

#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace app {

class AppState;
class L;
class MacButton;
class MacGroup;
class MacLabel;
class MacRow;
class MacSheet;
class MacTextField;

enum class IgnoreStyle { Mac };

class IgnoreEditor : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 520;

  // pair: the pair's map as the status gave it when the editor was opened.
  IgnoreEditor(AppState& state, const QJsonObject& pair, IgnoreStyle style = IgnoreStyle::Mac,
               QWidget* parent = nullptr);

  const QStringList& masks() const { return masks_; }
  bool saving() const { return saving_; }
  const std::optional<QString>& error() const { return error_; }
  // Sets every text and value from the editor's state and the language.
  void render();

 private:
  void _add();
  void _save(const QStringList& masks);

  AppState& state_;
  QJsonObject pair_;
  QStringList masks_;
  bool saving_ = false;
  std::optional<QString> error_;

  MacLabel* title_;
  MacLabel* remoteTitle_;
  MacLabel* explanation_;
  MacTextField* input_;
  MacButton* add_;
  MacLabel* errorText_;
  MacGroup* group_;
  MacRow* empty_;
  QHash<QString, MacRow*> rows_;
  MacLabel* builtIn_;
  MacButton* ok_;
};

// Opens the editor for the pair in a sheet 520 wide; closed runs when the sheet closes.
MacSheet* showMacIgnoreSheet(QWidget* place, AppState& state, const QJsonObject& pair,
                             std::function<void()> closed = {});

}  // namespace app
