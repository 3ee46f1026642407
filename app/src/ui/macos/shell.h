#pragma once

// The application frame of one instance: the window with its sidebar (server header, six pages,
// account chip) and a content area that shows the selected page, the start screen or the
// "not responding" screen. The views render in place: a state notification sets texts and values
// on the widgets they already have and creates widgets only when the set of rows changes.

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <functional>

#include "result.h"
#include "ui/macos/window_base.h"
#include "ui/shell_commands.h"

class QStackedWidget;

namespace app {

class AppState;
class L;
class MacAccent;
class MacBadgeIcon;
class MacButton;
class MacGlyphView;
class MacLabel;
class BrandIcon;
class UserAvatar;

// One page entry of the sidebar (key "sidebar-<index>").
class SidebarItem : public QWidget {
  Q_OBJECT
 public:
  SidebarItem(int index, std::function<void()> action, QWidget* parent = nullptr);
  void render(const L& l, bool selected);
  bool selected() const { return selected_; }
  MacLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor fill() const;
  void changeFill(const std::function<void()>& change);

  int index_;
  std::function<void()> action_;
  QVariantAnimation fade_;
  MacLabel* label_;
  bool selected_ = false;
  bool hovered_ = false;
};

// The account chip at the foot of the sidebar (key "account-chip").
class AccountChip : public QWidget {
  Q_OBJECT
 public:
  explicit AccountChip(AppState& state, QWidget* parent = nullptr);
  void render(const L& l);
  MacLabel* nameLine() const { return name_; }
  MacLabel* detailLine() const { return detail_; }

 private:
  class Initials;
  AppState& state_;
  UserAvatar* avatar_;
  Initials* initials_;
  MacLabel* name_;
  MacLabel* detail_;
};

class MacWindow : public MacWindowBase {
  Q_OBJECT
 public:
  static constexpr int kPages = 6;
  static constexpr int kSidebarWidth = 232;

  explicit MacWindow(AppState& state, QWidget* parent = nullptr);
  MacWindow(AppState& state, ShellCommands& commands, ShellCommandRunner& runner,
            QWidget* parent = nullptr);

  int selected() const { return selected_; }
  void select(int index);
  bool running() const { return running_; }
  // The page widget at the index while the pages are shown, else null. A page is made when it is
  // first shown or asked for, so that a start builds only the page it shows.
  QWidget* page(int index);
  // Sets every text and value from the state and the language.
  void render();
  const L& l() const override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  enum class Screen { Starting, NotResponding, Pages };
  Screen screen() const;
  QWidget* makePage(int index);
  void placePage(int index, QWidget* page);
  void showPages(bool on);
  void makeFailedScreen();
  void renderSidebar(const L& l);
  void renderPlaceholders(const L& l);
  void runPending();

  AppState& state_;
  ShellCommands& commands_;
  ShellCommandRunner& runner_;
  int selected_ = 0;
  bool running_ = false;
  bool shownOnce_ = false;

  QWidget* header_;
  BrandIcon* brand_;
  MacLabel* brandTitle_;
  MacGlyphView* chevron_;
  std::array<SidebarItem*, kPages> items_{};
  AccountChip* chip_;

  QStackedWidget* content_;
  QWidget* starting_;
  MacLabel* startingText_;
  QWidget* failed_ = nullptr;
  MacLabel* failedTitle_ = nullptr;
  MacLabel* failedError_ = nullptr;
  MacButton* retry_ = nullptr;
  // Created when the pages are first shown, deleted when the window stops showing them; a page
  // not made yet has an empty stand-in.
  QStackedWidget* pages_ = nullptr;
  std::array<QPointer<QWidget>, kPages> pageWidgets_{};
  // The sign-in state page 1 was made for: signing in or out gives a fresh page.
  bool filesLoggedIn_ = false;
};

// The frame: the accent around the window, the language and the window title.
class MacosShell : public QWidget {
  Q_OBJECT
 public:
  explicit MacosShell(AppState& state, QWidget* parent = nullptr);
  MacosShell(AppState& state, ShellCommands& commands, ShellCommandRunner& runner,
             QWidget* parent = nullptr);
  MacWindow* macWindow() const { return window_; }
  AppState& state() const { return state_; }

 private:
  void render();

  AppState& state_;
  MacAccent* accent_;
  MacWindow* window_;
};

}  // namespace app
