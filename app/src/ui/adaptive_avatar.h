#pragma once

// The avatar of the adaptive layer: a person's initials or a group's icon on a disc.

#include <QColor>
#include <QString>
#include <QWidget>

#include "ui/macos/widgets_style.h"

namespace app {

// The initials of an avatar: the first grapheme of each of the first two white-space-separated
// words, in upper case; empty for a name of blanks.
QString avatarInitials(const QString& name);

// A 34 × 34 disc with the initials (or a group icon) in white.
class AdaptiveAvatar : public QWidget {
  Q_OBJECT
 public:
  AdaptiveAvatar(const QString& name, bool group, bool amber, QWidget* parent = nullptr);
  void set(const QString& name, bool group, bool amber);
  QString initials() const { return group_ ? QString() : avatarInitials(name_); }
  bool showsGroupIcon() const { return group_; }
  // Amber, else group indigo, else the tint.
  QColor discColor() const;

  QSize sizeHint() const override { return {mac::kAdaptiveAvatar, mac::kAdaptiveAvatar}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  bool group_;
  bool amber_;
};

}  // namespace app
