/*
 * Supplies the English wording behind the abstract localisation class. Counted messages hand their
 * forms to counted together with the locale name "en", for which pluralOf yields One at exactly 1
 * and Other for the rest, so the few and many forms are null throughout. Event kinds are looked up
 * in the table below, and makeLEn hands the object out as its base class.
 */
#include "app_localizations.h"

namespace app {

namespace {

// Kinds are compared whole, so "share" and "share_change" do not clash. The "other" row is the
// final fallback, and the null row ends the search, so new rows go before both.
const KindText kEventKinds[] = {
    {"add", "Created"},
    {"version", "New version"},
    {"rename", "Renamed"},
    {"move", "Moved"},
    {"copy", "Copied"},
    {"delete", "Deleted"},
    {"restore", "Restored"},
    {"share", "Access granted"},
    {"share_change", "Access changed"},
    {"unshare", "Access revoked"},
    {"link", "Link created"},
    {"link_change", "Link changed"},
    {"unlink", "Link deleted"},
    {"other", "Action"},
    {nullptr, nullptr},
};

class LEn final : public L {
 public:
  // The name given here also steers the plural rule and pick(), so it must stay exactly "en".
  LEn() : L(QStringLiteral("en")) {}

  // The size arrives as finished text, so the unit is appended without any plural choice.
  QString sizeBytes(const QString& size) const override { return size + QStringLiteral(" B"); }
  QString sizeKb(const QString& size) const override { return size + QStringLiteral(" KB"); }
  QString sizeMb(const QString& size) const override { return size + QStringLiteral(" MB"); }
  QString sizeGb(const QString& size) const override { return size + QStringLiteral(" GB"); }
  QString placeLinksN(qint64 count) const override {
    // 1 gives "1 link"; 0 and 21 give "0 links" and "21 links".
    return counted(localeName(), {"{n} link", nullptr, nullptr, "{n} links"}, count);
  }
  QString filesItemsCount(qint64 count) const override {
    return counted(localeName(), {"{n} item", nullptr, nullptr, "{n} items"}, count);
  }
  QString pairFilesTracked(qint64 count) const override {
    return counted(localeName(), {"{n} file", nullptr, nullptr, "{n} files"}, count);
  }
  QString bulkTrashed(qint64 count) const override {
    return counted(localeName(),
                   {"{n} item moved to trash", nullptr, nullptr, "{n} items moved to trash"},
                   count);
  }
  QString bulkMoved(qint64 count, const QString& folder) const override {
    // The folder name is joined on after counted has replaced "{n}", so a folder that itself
    // contains "{n}" keeps its name.
    return counted(localeName(), {"{n} item moved", nullptr, nullptr, "{n} items moved"}, count) +
           QStringLiteral(" to \"") + folder + QLatin1Char('"');
  }
  QString bulkCopied(qint64 count, const QString& folder) const override {
    return counted(localeName(), {"{n} item copied", nullptr, nullptr, "{n} items copied"}, count) +
           QStringLiteral(" to \"") + folder + QLatin1Char('"');
  }
  QString viewsTimes(qint64 count) const override {
    return counted(localeName(), {"{n} view", nullptr, nullptr, "{n} views"}, count);
  }
  QString linkDays(qint64 days) const override {
    return counted(localeName(), {"{n} day", nullptr, nullptr, "{n} days"}, days);
  }
  QString bulkTagged(const QString& tag, qint64 count) const override {
    // The tag stays outside the counted form for the same reason: its text is never searched for
    // the placeholder.
    return QStringLiteral("Tag \"") + tag + QStringLiteral("\" added to ") +
           counted(localeName(), {"{n} item", nullptr, nullptr, "{n} items"}, count);
  }
  QString sharedWithN(qint64 count) const override {
    return counted(localeName(),
                   {"shared with {n} person", nullptr, nullptr, "shared with {n} people"}, count);
  }
  QString bulkTrashConfirm(qint64 count) const override {
    return counted(localeName(), {"Delete {n} item?", nullptr, nullptr, "Delete {n} items?"},
                   count);
  }
  QString sdEventKind(const QString& kind) const override { return kindText(kEventKinds, kind); }
};

}  // namespace

// The class is local to this source file, so other code obtains it through this function.
std::unique_ptr<L> makeLEn() {
  return std::make_unique<LEn>();
}

}  // namespace app
