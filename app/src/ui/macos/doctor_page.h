#pragma once

// The "Check" page: runs the core's self-check on request, shows each check with its state, can
// send the result to the server, and saves a text report for the support team. The checks run in
// the core; the page only asks and shows the answer.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "result.h"
#include "ui/macos/widgets.h"

namespace app {

class AppState;
class L;

// "Skerry-отчёт-YYYY-MM-DD-HHMM.txt" of a local time, the same in both languages.
QString supportReportName(const QDateTime& local);

// The report's path in the folder: the name itself, or, when a file of that name is there already
// (two reports within one minute), the first free "<name> (2).txt", "<name> (3).txt" …
QString freeReportPath(const QString& folder, const QString& name);

// Has the core write the support report into a new file in the downloads folder (else the
// documents folder), named by the present local time; done gets the file's path or the core's
// failure. The core never writes over an existing file.
void saveSupportReport(AppState& state, QObject* context,
                       std::function<void(Result<QString>)> done);

class MacDoctorPage : public MacPage {
  Q_OBJECT
 public:
  explicit MacDoctorPage(AppState& state, QWidget* parent = nullptr);

  // The status's display text: "ok", "warn", "fail", "fixed" translated, any other unchanged.
  static QString label(const L& l, const QString& status);

  // Runs the check, sending the result to the server when send is true.
  void run(bool send);
  // Saves the support report and shows it in the file manager (the folder that holds it).
  void saveReport();

  bool busy() const { return busy_; }
  const std::optional<QJsonObject>& result() const { return result_; }
  // Sets every text and value from the last result and the language.
  void render();

 private:
  class CheckRow;
  void finish(const std::optional<Failure>& failure);
  // The actions stand beside the title; where their texts leave the title no room, the report
  // buttons show only their symbols (the text as their tip), the one for support first.
  void fitHeader();
  bool eventFilter(QObject* watched, QEvent* event) override;

  AppState& state_;
  std::optional<QJsonObject> result_;
  bool busy_ = false;

  MacSpinner* spinner_;
  MacButton* support_;
  MacButton* send_;
  MacButton* check_;
  // The full texts of the report buttons, shown as their tips while they show only symbols.
  QString supportText_;
  QString sendText_;
  MacGroup* intro_;
  MacRow* introRow_;
  MacGroup* results_;
  QList<CheckRow*> rows_;
};

}  // namespace app
