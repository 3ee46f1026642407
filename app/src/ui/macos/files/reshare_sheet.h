#pragma once

// The request to a file's owner to share it with a colleague: the colleague's address, the access
// asked for and a comment. The sheet sends nothing; it closes with the request (a ReshareRequest
// in its QVariant) and the files page sends it.

#include <QMetaType>
#include <QString>
#include <QWidget>

namespace app {

class L;
class MacButton;
class MacSegmented;
class MacTextField;

struct ReshareRequest {
  QString email;    // trimmed
  QString message;  // as typed
  QString role;     // "viewer" or "editor"
};

class MacReshareSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460;

  explicit MacReshareSheet(const L& l, QWidget* parent = nullptr);

 private:
  void send();
  void follow();

  QString role_ = QStringLiteral("viewer");
  MacTextField* email_;
  MacSegmented* roleControl_;
  MacTextField* message_;
  MacButton* send_;
};

}  // namespace app

Q_DECLARE_METATYPE(app::ReshareRequest)
