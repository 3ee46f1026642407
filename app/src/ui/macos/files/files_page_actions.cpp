// The actions of the files page: the menu of an item, the toolbar's buttons, the keyboard's open,
// Quick Look and delete, with their sheets, alerts and messages.

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include "files/action_guard.h"
#include "files/file_info_page.h"
#include "files/search.h"
#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "files/viewer.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/adaptive_page.h"
#include "ui/macos/files/files_dialogs.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/files/files_text.h"
#include "ui/macos/files/notifications_sheet.h"
#include "ui/macos/files/reshare_sheet.h"
#include "ui/macos/widgets.h"
#include "ui/shell_commands.h"

namespace app {

namespace {

// The file's information page's sheet.
constexpr QSize kInfoSheet{560, 600};

// The name in its text form, for the titles of dialogs and as the old name that rename compares
// against.
QString nameOf(const Node& node) {
  return textForm(node.value(QStringLiteral("name")));
}

// The lenient reading of a permission: an absent key gives an undefined value, which differs from
// false, so it counts as allowed. With {} the key "download" gives true, with {"download": false}
// it gives false.
bool unlessFalse(const Node& node, const QString& key) {
  return canOf(node).value(key) != QJsonValue(false);
}
// The strict reading: the key must be there and be the boolean true. With {} the key "share" gives
// false, so an entry that asks this way stays hidden until the permission is stated outright.
bool onlyTrue(const Node& node, const QString& key) {
  return canOf(node).value(key) == QJsonValue(true);
}

// Hands a Result of any kind on as the guard's Done.
template <class T>
Then<T> ending(std::function<void(Result<Done>)> done, std::function<void(const T&)> ok = {}) {
  // Both callbacks are moved into the returned lambda, so the caller's locals may be gone when the
  // answer arrives. Whatever the result, done is called once, which ends the guarded action.
  return [done = std::move(done), ok = std::move(ok)](Result<T> result) {
    if (!result) {
      // The failure is passed on unchanged and ok is skipped, so a success message can't follow a
      // failed action.
      done(result.failure());
      return;
    }
    // With ok left out, as for the copy to the drive, only the kind of the result is converted.
    // Otherwise ok runs before done and sees the value, which done itself drops.
    if (ok) ok(result.value());
    done(Done{});
  };
}

}  // namespace

// Picks the groups of the menu by what the table shows. The whole-drive search is tested before
// the trash, so its hits get only the view and info entries even if the browser stands in the
// trash. In the trash, opening and editing aren't offered.
QList<MacMenuEntry> MacFilesPage::actionsOf(const Node& node) {
  if (search_->diskSearch()) return viewEntries(node) + infoEntries(node);
  if (browser_->inTrash()) return trashEntries(node);
  return viewEntries(node) + favoriteEntries(node) + shareEntries(node) + placeEntries(node) +
         infoEntries(node) + editEntries(node);
}

// Each entry keeps its own copy of the node and a QPointer to the page. The menu can therefore
// outlive a new listing, and an entry chosen after the page is destroyed does nothing.
QList<MacMenuEntry> MacFilesPage::viewEntries(const Node& node) {
  const L& l = this->l();
  const bool folder = isFolderNode(node);
  QPointer<MacFilesPage> self(this);
  QList<MacMenuEntry> out{{folder ? MacGlyph::Folder : MacGlyph::ArrowUpRightSquare,
                           l.pick(texts::kOpen), false, [self, node] {
                             if (self) self->open(node);
                           }}};
  // Quick Look is for files, and only a download permission of exactly false hides it.
  // followPreview applies the same two conditions, so the menu and the moving preview agree.
  if (!folder && unlessFalse(node, QStringLiteral("download")))
    out << MacMenuEntry{MacGlyph::Eye, l.pick("Quick Look", "Просмотр"), false, [self, node] {
                          if (self) self->quickLook(node);
                        }};
  return out;
}

// An external item gives an empty list, so actionsOf can append this group without a test of its
// own.
QList<MacMenuEntry> MacFilesPage::infoEntries(const Node& node) {
  if (isExternal(node)) return {};
  QPointer<MacFilesPage> self(this);
  return {{MacGlyph::InfoCircleFill, l().pick(texts::kInfo), false, [self, node] {
             if (self) self->info(node);
           }}};
}

QList<MacMenuEntry> MacFilesPage::trashEntries(const Node& node) {
  const L& l = this->l();
  QPointer<MacFilesPage> self(this);
  QList<MacMenuEntry> out{
      {MacGlyph::ArrowUturn, l.pick("Restore", "Восстановить"), false, [self, node] {
         // The page is checked here and not again inside the action: the action is handed to the
         // guard of the very page that was just found.
         if (!self) return;
         self->guard([self, node](std::function<void(Result<Done>)> done) {
           self->browser_->restore(node, std::move(done));
         });
       }}};
  // Restoring is offered for each item of the trash, while deleting for good also needs the
  // browser's server places.
  if (browser_->serverPlaces())
    out << MacMenuEntry{MacGlyph::Trash, l.pick(texts::kDeletePermanently), true, [self, node] {
                          if (self) self->deleteForever(node);
                        }};
  return out;
}

QList<MacMenuEntry> MacFilesPage::favoriteEntries(const Node& node) {
  if (isExternal(node) || !browser_->serverPlaces() || isShortcut(node)) return {};
  const L& l = this->l();
  QPointer<MacFilesPage> self(this);
  // An absent "favorite" reads as false, so the item is offered as one to add. The value is
  // captured with the entry, so the click sends the opposite of what the label was built from,
  // even if the row has changed since.
  const bool favorite = node.value(QStringLiteral("favorite")).toBool();
  return {{favorite ? MacGlyph::StarSlash : MacGlyph::Star,
           favorite ? l.pick("Remove from Favorites", "Убрать из избранного")
                    : l.pick("Add to Favorites", "В избранное"),
           false, [self, node, favorite] {
             if (!self) return;
             self->guard([self, node, favorite](std::function<void(Result<Done>)> done) {
               self->browser_->setFavorite(node, !favorite, std::move(done));
             });
           }}};
}

// Sharing, links and the access of others.
QList<MacMenuEntry> MacFilesPage::shareEntries(const Node& node) {
  if (isExternal(node)) return {};
  const L& l = this->l();
  const bool shortcut = isShortcut(node);
  QPointer<MacFilesPage> self(this);
  QList<MacMenuEntry> out;
  // Sharing has to be granted outright, so an item that says nothing about "share" has no such
  // entry. It opens the same dialog as the public link entry below, only on another tab.
  if (onlyTrue(node, QStringLiteral("share")))
    out << MacMenuEntry{MacGlyph::PersonPlus, l.pick(texts::kShare), false, [self, node] {
                          if (self) self->share(node, ShareTab::People);
                        }};
  // Both link entries stand or fall together: the item must grant "public_link" and the browser
  // must have server places. The first opens the dialog's links tab, the second goes straight to
  // copying.
  if (onlyTrue(node, QStringLiteral("public_link")) && browser_->serverPlaces()) {
    out << MacMenuEntry{MacGlyph::Link, l.pick(texts::kPublicLink), false, [self, node] {
                          if (self) self->share(node, ShareTab::Links);
                        }};
    out << MacMenuEntry{MacGlyph::Clipboard,
                        l.pick("Copy public link", "Скопировать публичную ссылку"), false,
                        [self, node] {
                          if (self) self->copyPublicLink(node);
                        }};
  }
  // This is the counterpart of the Share entry: it appears only where "share" isn't exactly true,
  // so an item never shows both. Where access can be declined and {"share": true} is set, the menu
  // has Share and the removal of access, but no request.
  if (browser_->canDecline() && !onlyTrue(node, QStringLiteral("share")))
    out << MacMenuEntry{MacGlyph::People, l.pick(texts::kRequestAccessFromOwner), false,
                        [self, node] {
                          if (self) self->requestReshare(node);
                        }};
  if (browser_->canDecline())
    out << MacMenuEntry{MacGlyph::PersonX, l.pick(texts::kRemoveMyAccess), true, [self, node] {
                          if (self) self->decline(node);
                        }};
  // The colleague link needs no permission key, only that the item is neither external nor a
  // shortcut.
  if (!shortcut)
    out << MacMenuEntry{MacGlyph::PersonCard,
                        l.pick("Copy link for colleagues", "Скопировать ссылку для коллег"), false,
                        [self, node] {
                          if (self) self->copyColleagueLink(node);
                        }};
  return out;
}

// Copies, moves and shortcuts of the node elsewhere.
QList<MacMenuEntry> MacFilesPage::placeEntries(const Node& node) {
  const L& l = this->l();
  const bool external = isExternal(node);
  const bool shortcut = isShortcut(node);
  QPointer<MacFilesPage> self(this);
  QList<MacMenuEntry> out;
  // Copying depends on "read" and moving on "move", each allowed unless it is false. An item with
  // {"move": false} can still be copied. Both exclude external items and shortcuts.
  if (!external && !shortcut && unlessFalse(node, QStringLiteral("read")))
    out << MacMenuEntry{MacGlyph::TwoPages, l.pick(texts::kCopyToFolder), false, [self, node] {
                          if (self) self->copyMove(node, PickPurpose::Copy);
                        }};
  if (!external && !shortcut && unlessFalse(node, QStringLiteral("move")))
    out << MacMenuEntry{MacGlyph::Folder, l.pick(texts::kMoveToFolder), false, [self, node] {
                          if (self) self->copyMove(node, PickPurpose::Move);
                        }};
  // Unlike copy and move, this needs an explicit true, and a shortcut isn't excluded by itself:
  // its own "create_shortcut" decides.
  if (!external && onlyTrue(node, QStringLiteral("create_shortcut")))
    out << MacMenuEntry{MacGlyph::ArrowTurnRight, l.pick(texts::kCreateShortcut), false,
                        [self, node] {
                          if (self) self->copyMove(node, PickPurpose::Shortcut);
                        }};
  // The one entry of this group for external items. It is for files only, and it opens no folder
  // picker, because copyToDrive is given no target.
  if (external && !isFolderNode(node) && onlyTrue(node, QStringLiteral("copy_to_drive")))
    out << MacMenuEntry{MacGlyph::Clipboard, l.pick("Copy to My Drive", "Скопировать в «Мой диск»"),
                        false, [self, node] {
                          if (!self) return;
                          self->guard([self, node](std::function<void(Result<Done>)> done) {
                            // No ok callback is passed, so the string the copy returns is dropped
                            // and no message is shown from here.
                            self->browser_->copyToDrive(node, ending<QString>(std::move(done)));
                          });
                        }};
  return out;
}

// Rename and delete: an external storage offers them only where it says so.
QList<MacMenuEntry> MacFilesPage::editEntries(const Node& node) {
  const L& l = this->l();
  const bool external = isExternal(node);
  QPointer<MacFilesPage> self(this);
  // The default turns with the kind of item. With no permissions stated, an ordinary item offers
  // both Rename and Delete, while an external one offers neither.
  auto allowed = [&](const QString& key) {
    return external ? onlyTrue(node, key) : unlessFalse(node, key);
  };
  QList<MacMenuEntry> out;
  if (allowed(QStringLiteral("rename")))
    out << MacMenuEntry{MacGlyph::Pencil, l.pick(texts::kRename), false, [self, node] {
                          if (self) self->rename(node);
                        }};
  if (allowed(QStringLiteral("delete")))
    out << MacMenuEntry{MacGlyph::Trash,
                        isShortcut(node) ? l.pick(texts::kDeleteShortcut) : l.pick(texts::kDelete),
                        true, [self, node] {
                          if (self) self->deleteNode(node);
                        }};
  return out;
}

// The entries for a whole selection are fixed and look at no item's permissions. The ids aren't
// captured here: bulk reads the selection when an entry is chosen.
QList<MacMenuEntry> MacFilesPage::bulkActions() {
  const L& l = this->l();
  QPointer<MacFilesPage> self(this);
  auto entry = [self](MacGlyph glyph, const QString& label, bool destructive, BulkOp op) {
    return MacMenuEntry{glyph, label, destructive, [self, op] {
                          if (self) self->bulk(op);
                        }};
  };
  return {entry(MacGlyph::TwoPages, l.pick(texts::kCopy), false, BulkOp::Copy),
          entry(MacGlyph::Folder, l.pick(texts::kMove), false, BulkOp::Move),
          entry(MacGlyph::Tag, l.pick(texts::kTag), false, BulkOp::Tag),
          entry(MacGlyph::Trash, l.pick(texts::kTrash), true, BulkOp::Trash)};
}

void MacFilesPage::bulk(BulkOp op) {
  QPointer<MacFilesPage> self(this);
  // The ids are copied before the action starts, so a click in the table while a dialog is up
  // doesn't change which items the operation works on.
  const QStringList ids = selection_.ids();
  guard([self, op, ids](std::function<void(Result<Done>)> done) {
    // The page's dialogs are the runner's own Mac-styled ones.
    runBulk(self, self->state_, *self->browser_, op, ids, true, BulkUi(),
            ending<std::optional<QString>>(std::move(done),
                                           [self](const std::optional<QString>& message) {
                                             // A success without a message leaves the selection as
                                             // it is and says nothing. Only a result that carries
                                             // a text clears the selection and shows that text.
                                             if (!message || !self || !self->alive()) return;
                                             self->clearSel();
                                             self->say(*message);
                                           }));
  });
}

// Copy, move and shortcut share one folder picker and part ways only once a folder is chosen. The
// picker itself runs outside the guard, so an open picker isn't yet a running action.
void MacFilesPage::copyMove(const Node& node, PickPurpose purpose) {
  QPointer<MacFilesPage> self(this);
  pickFolder(
      this, state_, node, purpose, true, {},
      [self, node, purpose](std::optional<Crumb> folder) {
        // No folder means that nothing was picked. The page is tested too, since it may have gone
        // while the picker was open.
        if (!folder || !self || !self->alive()) return;
        self->guard([self, node, purpose,
                     folder = *folder](std::function<void(Result<Done>)> done) {
          // The title is copied on its own because the message is built after the operation ends,
          // when only the lambda's captures are left.
          const QString into = folder.title;
          auto said = [self](const QString& text) {
            if (self && self->alive()) self->say(text);
          };
          switch (purpose) {
            case PickPurpose::Copy:
              self->browser_->copyTo(
                  node, folder.id,
                  ending<QString>(std::move(done), [self, said, into](const QString& copy) {
                    // The text names the string the browser returned, not the node's old name. The
                    // two-argument arg fills both places in one pass: for an item "50%2" and the
                    // folder "Docs" it gives "50%2" copied to "Docs". Two chained calls would also
                    // replace the %2 inside the name.
                    const L& l = self->l();
                    said(l.pick("\"%1\" copied to \"%2\"", "«%1» скопирован в «%2»")
                             .arg(copy, into));
                  }));
              return;
            case PickPurpose::Shortcut:
              self->browser_->createShortcut(
                  node, folder.id,
                  ending<QString>(std::move(done), [self, said, into](const QString& copy) {
                    const L& l = self->l();
                    said(l.pick("Shortcut \"%1\" created in \"%2\"", "Ярлык «%1» создан в «%2»")
                             .arg(copy, into));
                  }));
              return;
            // Upload is handled like Move so that the switch covers it, though the menu entries
            // above pass only Copy, Move and Shortcut.
            case PickPurpose::Move:
            case PickPurpose::Upload:
              self->browser_->moveTo(
                  node, folder.id,
                  ending<QString>(std::move(done), [self, said, into](const QString& name) {
                    const L& l = self->l();
                    said(l.pick("\"%1\" moved to \"%2\"", "«%1» перемещён в «%2»").arg(name, into));
                  }));
              return;
          }
        });
      },
      options_.browser);
}

// A folder replaces the listing and a file goes to the browser's opener. Both first resolve the
// node and then work with the node that comes back, not with the one clicked.
void MacFilesPage::open(const Node& node) {
  QPointer<MacFilesPage> self(this);
  if (isFolderNode(node)) {
    // The selection and the search are dropped before the folder is asked for, so they are gone
    // even if resolving fails. The text field and the search model are two separate states and
    // both have to be cleared.
    clearSel();
    searchField_->setText({});
    search_->clear();
    // Not guarded: a folder that fails to load shows its error in the page.
    browser_->resolve(node, [self](Result<Node> target) {
      if (self && target) self->browser_->openFolder(target.value());
    });
    return;
  }
  guard([self, node](std::function<void(Result<Done>)> done) {
    // Here done is copied into the callbacks, not moved, because several branches may have to call
    // it. Each path calls it once, including the one where the page has gone, which ends as a
    // plain success.
    self->browser_->resolve(node, [self, done](Result<Node> target) {
      if (!target) return done(target.failure());
      if (!self) return done(Done{});
      // Only a failure of kind Host gets the added words. Other failures and success go on
      // unchanged through the last line.
      self->browser_->openFile(target.value(), [self, done](Result<Done> opened) {
        // What the opener said, after the words that it could not open the file.
        if (!opened && opened.failure().kind == Failure::Kind::Host && self)
          return done(
              Failure::of(Failure::Kind::Host, openFailedText(self->l(), opened.failure().text)));
        done(opened);
      });
    });
  });
}

void MacFilesPage::quickLook(const Node& node) {
  // Callers other than the menu may pass a folder, since the menu's own filter doesn't cover them.
  // It is ignored without a message.
  if (isFolderNode(node)) return;
  QPointer<MacFilesPage> self(this);
  guard([self, node](std::function<void(Result<Done>)> done) {
    // The same chain as for opening a file, but a failure of the preview reaches the guard as it
    // is, without added words.
    self->browser_->resolve(node, [self, done](Result<Node> target) {
      if (!target) return done(target.failure());
      if (!self) return done(Done{});
      self->browser_->quickLook(target.value(), done);
    });
  });
}

void MacFilesPage::followPreview(const Node& node) {
  if (isFolderNode(node) || !unlessFalse(node, QStringLiteral("download"))) return;
  QPointer<MacFilesPage> self(this);
  // The answer comes later, so the id is kept and compared with the selection of that moment. When
  // the user moves quickly from A to B to C, the answers for A and B find {C} and do nothing. A
  // selection of several items doesn't match either.
  const QString id = idOf(node);
  // Asked first: with the preview closed, nothing is downloaded.
  state_.bridge().quickLookShown(this, [self, node, id](bool shown) {
    // A later move asks for its own node.
    if (self && shown && self->selection_.selected() == QSet<QString>{id}) self->quickLook(node);
  });
}

// The files page opens the file-details and sharing pages Mac-styled (the true below).
void MacFilesPage::share(const Node& node, ShareTab tab) {
  presentSheet(this, new ShareDialogPage(state_, node, true, tab), mac::kShareSheet);
}

void MacFilesPage::info(const Node& node) {
  auto* page = new FileInfoPage(state_, node, true);
  // The sheet's page may already be destroyed when the closing callback runs, so it is watched by
  // a QPointer. If it is gone, its changed state can't be read and no row is reloaded. The result
  // of the reload is ignored, so a failure there shows no alert.
  QPointer<FileInfoPage> shown(page);
  QPointer<MacFilesPage> self(this);
  // The row shows what the page changed (a version made current) without a Refresh.
  presentSheet(this, page, kInfoSheet, [self, shown, node] {
    if (self && shown && shown->changed()) self->browser_->reloadNode(node, [](Result<Done>) {});
  });
}

void MacFilesPage::copyPublicLink(const Node& node) {
  QPointer<MacFilesPage> self(this);
  // The app:: prefix is required: inside this method the plain name would find the member function
  // itself, whose parameters don't fit.
  app::copyPublicLink(
      this, state_, node, true, l(),
      [self](const QString& text) {
        if (self) self->say(text);
      },
      [self](QWidget* page) {
        // The second callback is handed a ready page as a raw pointer. With the files page gone
        // there is no sheet to take it over, so it has to be deleted here or it would leak.
        if (!self) {
          delete page;
          return;
        }
        presentSheet(self, page, mac::kShareSheet);
      });
}

void MacFilesPage::copyColleagueLink(const Node& node) {
  QPointer<MacFilesPage> self(this);
  // Qualified for the same reason as the public link above. This variant only reports a text and
  // has no sheet to show.
  app::copyColleagueLink(this, state_, node, l(), [self](const QString& text) {
    if (self) self->say(text);
  });
}

void MacFilesPage::rename(const Node& node) {
  const L& l = this->l();
  QPointer<MacFilesPage> self(this);
  const QString title = l.pick(texts::kRename);
  askFilesName(this, l, title, nameOf(node), title, [self, node](std::optional<QString> name) {
    // A dismissed dialog and an unchanged name both end silently, without a request. The
    // comparison is exact, so "report" to "Report" still counts as a rename. The test for an
    // absent name must stand before it is dereferenced.
    if (!self || !self->alive() || !name || *name == nameOf(node)) return;
    // The name is checked before the guard is entered, so a bad one brings an alert and starts no
    // action.
    if (isBadTypedName(*name)) return self->alert(badNameText(self->l()));
    self->guard([self, node, name = *name](std::function<void(Result<Done>)> done) {
      self->browser_->rename(node, name, std::move(done));
    });
  });
}

void MacFilesPage::newFolder() {
  const L& l = this->l();
  QPointer<MacFilesPage> self(this);
  const QString title = l.pick(texts::kNewFolder);
  // The field starts empty, so there is no old name to compare with as in rename. Only the name
  // goes to the browser, which places the folder by its own current state.
  askFilesName(this, l, title, {}, title, [self](std::optional<QString> name) {
    if (!self || !self->alive() || !name) return;
    if (isBadTypedName(*name)) return self->alert(badNameText(self->l()));
    self->guard([self, name = *name](std::function<void(Result<Done>)> done) {
      self->browser_->createFolder(name, std::move(done));
    });
  });
}

void MacFilesPage::upload() {
  QPointer<MacFilesPage> self(this);
  // One callback serves both ways of choosing files, so a chooser from the options and the system
  // dialog go through the same checks and the same upload.
  auto chosen = [self](QStringList paths) {
    if (!self || !self->alive() || paths.isEmpty()) return;
    self->guard([self, paths](std::function<void(Result<Done>)> done) {
      self->browser_->upload(
          paths, ending<QStringList>(std::move(done), [self](const QStringList& names) {
            // The message follows the names returned by the upload, not the paths chosen: three
            // names give "Uploaded: 3", one is shown by itself, and none gives no message.
            if (!self || !self->alive() || names.isEmpty()) return;
            const L& l = self->l();
            // One file by the name the server gave it (a taken name gets another one).
            if (names.size() == 1)
              self->say(l.pick("\"%1\" uploaded", "«%1» загружен").arg(names.first()));
            else
              self->say(l.pick("Uploaded: ", "Загружено: ") + QString::number(names.size()));
          }));
    });
  };
  // A chooser from the options replaces the dialog completely, and the remembered folder is then
  // neither read nor updated.
  if (options_.chooseFiles) return options_.chooseFiles(this, chosen);
  // The folder the user last took files from, else the home folder: never the process's working
  // folder, which means nothing to the user.
  static QString lastFolder;
  auto* dialog = new QFileDialog(this, {}, lastFolder.isEmpty() ? QDir::homePath() : lastFolder);
  dialog->setObjectName(QStringLiteral("mac-files-upload-dialog"));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  // Since open() below returns at once, nothing here waits to delete the dialog. Without this
  // attribute each upload would leave one more closed dialog attached to the page until the page
  // is destroyed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Local files only: the dialog gives the paths of what it holds on this machine.
  connect(dialog, &QFileDialog::filesSelected, this, [chosen](const QStringList& paths) {
    // The folder is taken from the first path: "/Users/me/Docs/a.txt" gives "/Users/me/Docs". The
    // variable is static, so it needs no capture, is shared by all pages of the process and lasts
    // until the process ends.
    if (!paths.isEmpty()) lastFolder = QFileInfo(paths.first()).absolutePath();
    chosen(paths);
  });
  dialog->open();
}

void MacFilesPage::deleteNode(const Node& node) {
  const L& l = this->l();
  const QString name = nameOf(node);
  QString title = l.pick("Delete \"%1\"?", "Удалить «%1»?").arg(name);
  QString message;
  QString confirm = l.pick(texts::kDelete);
  // The order decides the wording. A shortcut is tested first, so it gets the shortcut text even
  // if it is also external. An ordinary folder matches no branch and keeps the general title with
  // an empty message.
  if (isShortcut(node)) {
    title = l.pick("Delete shortcut \"%1\"?", "Удалить ярлык «%1»?").arg(name);
    message = l.pick("The file or folder itself stays where it is",
                     "Сам файл или папка останутся на месте");
    confirm = l.pick(texts::kDeleteShortcut);
  } else if (isExternal(node)) {
    message = l.pick("External storage has no trash: deleted at once and for good",
                     "Во внешнем хранилище нет корзины: удаляется сразу и насовсем");
  } else if (!isFolderNode(node)) {
    message = l.pick(texts::kTheFileGoesToTheServerTrash);
  }
  QPointer<MacFilesPage> self(this);
  confirmFiles(this, l, MacGlyph::Trash, title, message, confirm, QStringLiteral("mac-confirm"),
               [self, node](bool yes) {
                 if (!self || !self->alive() || !yes) return;
                 self->guard([self, node](std::function<void(Result<Done>)> done) {
                   // The result is intercepted only to clear the selection before it goes on to
                   // the guard, so a failure is still reported there.
                   self->browser_->deleteNode(node, [self, done](Result<Done> result) {
                     // Cleared also when the deletion failed.
                     if (self && self->alive()) self->clearSel();
                     done(result);
                   });
                 });
               });
}

void MacFilesPage::deleteForever(const Node& node) {
  const L& l = this->l();
  const QString name = nameOf(node);
  QPointer<MacFilesPage> self(this);
  confirmFiles(this, l, MacGlyph::Trash,
               l.pick("Delete \"%1\" permanently? This cannot be undone.",
                      "Удалить «%1» навсегда? Восстановить будет нельзя.")
                   .arg(name),
               {}, l.pick(texts::kDeletePermanently), QStringLiteral("mac-confirm"),
               [self, node](bool yes) {
                 if (!self || !self->alive() || !yes) return;
                 self->guard([self, node](std::function<void(Result<Done>)> done) {
                   // Nothing is added to the result here: neither the selection nor a message is
                   // touched after a permanent deletion.
                   self->browser_->deleteForever(node, std::move(done));
                 });
               });
}

void MacFilesPage::decline(const Node& node) {
  const L& l = this->l();
  // The name is taken now and captured, since the message after the removal still has to show it.
  const QString name = nameOf(node);
  QPointer<MacFilesPage> self(this);
  confirmFiles(
      this, l, MacGlyph::PersonX,
      l.pick("Remove your access to \"%1\"? It will disappear from Shared with me. Only the "
             "owner can share it again.",
             "Отказаться от доступа к «%1»? Объект пропадёт из «Доступные мне». Вернуть доступ "
             "сможет только владелец.")
          .arg(name),
      {}, l.pick(texts::kRemoveMyAccess), QStringLiteral("mac-confirm"),
      [self, node, name](bool yes) {
        if (!self || !self->alive() || !yes) return;
        self->guard([self, node, name](std::function<void(Result<Done>)> done) {
          self->browser_->decline(node, [self, done, name](Result<Done> result) {
            // Unlike in deleteNode, the selection is cleared only on success, so after a failure
            // the item stays selected. The result is passed on in both cases.
            if (result && self && self->alive()) {
              self->clearSel();
              const L& l = self->l();
              self->say(l.pick("Access to \"%1\" removed", "Доступ к «%1» снят").arg(name));
            }
            done(result);
          });
        });
      });
}

void MacFilesPage::emptyTrash() {
  const L& l = this->l();
  QPointer<MacFilesPage> self(this);
  confirmFiles(this, l, MacGlyph::Trash,
               l.pick("Permanently delete everything in Trash? This cannot be undone.",
                      "Удалить навсегда всё, что лежит в корзине? Восстановить будет нельзя."),
               {}, l.pick(texts::kEmptyTrash), QStringLiteral("mac-confirm"), [self](bool yes) {
                 if (!self || !self->alive() || !yes) return;
                 self->guard([self](std::function<void(Result<Done>)> done) {
                   self->browser_->emptyTrash(
                       ending<TrashCounts>(std::move(done), [self](const TrashCounts& counts) {
                         if (!self || !self->alive()) return;
                         self->clearSel();
                         const L& l = self->l();
                         // Items that couldn't be deleted arrive as a count within a successful
                         // result, not as a failure. With 3 deleted and 2 failed the text reads
                         // "Permanently deleted: 3, failed: 2"; with none failed the second part
                         // is left out.
                         if (counts.failed == 0)
                           self->say(l.pick("Permanently deleted: %1", "Удалено навсегда: %1")
                                         .arg(counts.deleted));
                         else
                           self->say(l.pick("Permanently deleted: %1, failed: %2",
                                            "Удалено навсегда: %1, не удалось: %2")
                                         .arg(counts.deleted)
                                         .arg(counts.failed));
                       }));
                 });
               });
}

void MacFilesPage::notifications() {
  QPointer<MacFilesPage> self(this);
  showMacSheet(this, new MacNotificationsSheet(state_), MacNotificationsSheet::kWidth,
               [self](const QVariant& result) {
                 // The sheet's result is used only when it holds exactly a JSON object, the chosen
                 // node. Closing the sheet with any other value ends here.
                 if (!self || !self->alive() || result.typeId() != QMetaType::QJsonObject) return;
                 const QJsonObject node = result.toJsonObject();
                 self->guard([self, node](std::function<void(Result<Done>)> done) {
                   self->state_.ipc().call(
                       QStringLiteral("node_info"),
                       {{QStringLiteral("node_id"), textForm(node.value(QStringLiteral("id")))}},
                       self, [self, node, done](const Reply& reply) {
                         if (!reply) return done(reply.failure());
                         // What the server says now counts over the notification's copy.
                         const QJsonObject merged = laidOver(node, reply.value());
                         // The lookup is ended before open is called, because open starts a
                         // guarded action of its own for a file.
                         done(Done{});
                         if (self->alive()) self->open(merged);
                       });
                 });
               });
}

void MacFilesPage::requestReshare(const Node& node) {
  QPointer<MacFilesPage> self(this);
  showMacSheet(
      this, new MacReshareSheet(l()), MacReshareSheet::kWidth,
      [self, node](const QVariant& result) {
        // A sheet closed without a filled request gives a value that doesn't convert, and no
        // request is sent.
        if (!self || !self->alive() || !result.canConvert<ReshareRequest>()) return;
        const auto request = result.value<ReshareRequest>();
        self->guard([self, node, request](std::function<void(Result<Done>)> done) {
          // The controller lives until its one reply.
          auto* share = new ShareController(self->state_, node, nullptr, self);
          share->requestFromOwner(
              request.message, request.email, request.role,
              [self, share, done](const Reply& reply) {
                // The controller is still running its own callback here, so it is deleted later
                // from the event loop and not at once. The page is its parent, which frees it if
                // no reply ever comes.
                share->deleteLater();
                if (!reply) return done(reply.failure());
                const L& l = self->l();
                // Only an explicit false counts as an email that wasn't sent. A reply without
                // "owner_notified" therefore shows the normal message.
                self->say(reply->value(QStringLiteral("owner_notified")) == QJsonValue(false)
                              ? l.pick("Request saved, but the owner email was not sent",
                                       "Запрос сохранён, но письмо владельцу не ушло")
                              : l.pick("Request sent to the owner", "Запрос отправлен владельцу"));
                done(Done{});
              });
        });
      });
}

void MacFilesPage::goUp() {
  // The search is cleared outside the guard, so it is gone even if going up fails, and the table
  // shows the folder rather than old hits.
  searchField_->setText({});
  search_->clear();
  QPointer<MacFilesPage> self(this);
  guard([self](std::function<void(Result<Done>)> done) { self->browser_->up(std::move(done)); });
}

void MacFilesPage::refresh() {
  QPointer<MacFilesPage> self(this);
  // While the table shows hits of the whole-drive search, refreshing means running that search
  // again. The folder behind it is not reloaded.
  if (search_->diskSearch()) {
    // The search reports its own failures in its error group.
    search_->find();
    return;
  }
  guard(
      [self](std::function<void(Result<Done>)> done) { self->browser_->refresh(std::move(done)); });
}

}  // namespace app
