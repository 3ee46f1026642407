/*
 * Turns the file page's actions into core commands, with separate external_* commands for nodes
 * and folders on an external connection. Actions that change the listing note the open crumb
 * before sending, so the reply updates the folder the action began in, even if the user has moved
 * on. After success the listing is either reloaded or edited in place; failures go to the caller.
 * Opening a file runs through resolve, download and the host, while uploads go one file at a time
 * and share their counters.
 */
#include "files/browser.h"

#include <QFileInfo>
#include <QJsonArray>

#include "json_text.h"
#include "platform_bridge.h"
#include "state.h"

namespace app {

namespace {

// The top of a connection has an empty path: "a.txt" there stays "a.txt", while in "docs" it
// becomes "docs/a.txt". A leading slash is thus never added.
QString joined(const QString& folder, const QString& name) {
  return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// The node's "etag" as a parameter, when it has one.
void addEtag(Params& params, const Node& node) {
  // Without an etag the key is left out of the request altogether, not sent empty.
  if (const auto etag = presentText(node.value(QStringLiteral("etag"))))
    params.append({QStringLiteral("etag"), *etag});
}

// A reply handler that does nothing: commands sent without waiting.
void ignore(const Reply&) {}

// Hands a failure on to the caller unchanged.
template <class T>
std::function<void(const Failure&)> failTo(Then<T> done) {
  // Lets a handler that takes any Result serve as the failure branch of call, since a Failure
  // converts to a failed Result.
  return [done = std::move(done)](const Failure& failure) { done(failure); };
}

}  // namespace

QString badNameText(const L& l) {
  return l.pick("A name cannot contain \"/\" or be \".\" or \"..\"",
                "Имя не может содержать «/» и не может быть «.» или «..»");
}

// A slash is refused anywhere in the name, but the dots only as the whole name: ".." is bad, "..a"
// is fine.
bool isBadTypedName(const QString& name) {
  return name.contains(QLatin1Char('/')) || name == QStringLiteral(".") ||
         name == QStringLiteral("..");
}

// Splits a reply into its two outcomes, so that just one of ok and failed runs for it. The browser
// is the context of the request.
void FilesBrowser::call(const QString& command, const Params& params,
                        std::function<void(const QJsonObject&)> ok,
                        std::function<void(const Failure&)> failed) {
  app().ipc().call(command, params, this,
                   [ok = std::move(ok), failed = std::move(failed)](const Reply& reply) {
                     if (!reply) return failed(reply.failure());
                     ok(reply.value());
                   });
}

void FilesBrowser::download(const Node& node, Then<QString> done) {
  // A local copy comes only from the core's own list of offline favourites, never from a path a
  // record carries: the server could name any file of this machine there.
  if (!isExternal(node) && app().offlineFavoritesOn() &&
      node.value(QStringLiteral("favorite")) == true) {
    // The list is asked for anew on each open, so a copy is judged by what the core holds now.
    app().ipc().call(
        QStringLiteral("offline_favorites_list"), {}, this, [this, node, done](const Reply& reply) {
          if (reply) {
            const QString id = idOf(node);
            const std::optional<QString> etag = presentText(node.value(QStringLiteral("etag")));
            for (const QJsonObject& item : replyItems(reply.value())) {
              const QString path = textOrEmpty(item.value(QStringLiteral("path")));
              if (textOrEmpty(item.value(QStringLiteral("id"))) != id) continue;
              // A copy with another etag is passed over, so an outdated version is not opened. A
              // node without an etag accepts a copy by its id alone.
              if (etag && textOrEmpty(item.value(QStringLiteral("etag"))) != *etag) continue;
              if (path.isEmpty() || !QFileInfo(path).isFile()) continue;
              reportFileEvent(app(), QStringLiteral("offline_open"), node);
              return done(path);
            }
          }
          // Also reached when the list request failed: the user gets a normal download instead of
          // an error about favourites.
          fetchOpenCopy(node, done);
        });
    return;
  }
  fetchOpenCopy(node, std::move(done));
}

void FilesBrowser::fetchOpenCopy(const Node& node, Then<QString> done) {
  // The cache picks the destination from the cleaned id and name, and may refuse; nothing is
  // requested from the server then.
  const Result<QString> dest = privateCache().openCopyPath(safeId(idOf(node)), plainFileName(node));
  if (!dest) return done(dest.failure());
  // Shared by both download commands. The path is handed on only after sealing: if that fails the
  // open fails too, although the bytes have arrived.
  auto fetched = [this, path = dest.value(), done](const QJsonObject&) {
    const Result<LocalStamp> stamp = sealFetched(path);
    if (!stamp) return done(stamp.failure());
    // Without its stamp the copy counts as changed next time: a new folder then, never harm.
    (void)privateCache().rememberFetched(path, stamp.value());
    done(path);
  };
  if (isExternal(node)) {
    call(QStringLiteral("external_download"),
         {{"conn", extConn(node)}, {"path", extPath(node)}, {"dest", dest.value()}}, fetched,
         failTo(done));
    return;
  }
  const QString id = idOf(node);
  call(
      QStringLiteral("download_file"), {{"node_id", id}, {"dest", dest.value()}},
      [this, node, fetched](const QJsonObject& reply) {
        // Recorded as recent as soon as the download succeeds, whatever the sealing below gives.
        app().ipc().call(QStringLiteral("recent_add"), {{"node", node}}, this, ignore);
        fetched(reply);
      },
      [this, id, done](const Failure& failure) {
        // Only not_found takes the node off the recent list; after another failure, such as a lost
        // connection, the entry stays for a later try.
        if (failure.code == QStringLiteral("not_found"))
          app().ipc().call(QStringLiteral("recent_forget"), {{"id", id}}, this, ignore);
        done(failure);
      });
}

// Follows a shortcut one step through node_info. A node that is no shortcut, or one with no target
// id, comes back as it is and without a request, so done may run before this returns.
void FilesBrowser::resolve(const Node& node, Then<Node> done) {
  const QJsonValue target =
      node.value(QStringLiteral("shortcut")).toObject().value(QStringLiteral("target_id"));
  if (!isShortcut(node) || target.isUndefined() || target.isNull()) return done(node);
  call(
      QStringLiteral("node_info"), {{"node_id", textForm(target)}},
      [done](const QJsonObject& reply) { done(fromServer(reply)); }, failTo(done));
}

void FilesBrowser::openFile(const Node& node, Then<Done> done) {
  handOver(node, false, std::move(done));
}

void FilesBrowser::quickLook(const Node& node, Then<Done> done) {
  handOver(node, true, std::move(done));
}

void FilesBrowser::handOver(const Node& node, bool preview, Then<Done> done) {
  resolve(node, [this, preview, done](Result<Node> target) {
    if (!target) return done(target.failure());
    // Works on the resolved target, so the cached copy, its name and the recent entry belong to
    // the target and not to the shortcut.
    download(target.value(), [this, preview, done](Result<QString> path) {
      if (!path) return done(path.failure());
      // The host opens the file; nothing here runs it.
      if (preview)
        app().bridge().quickLookMac(path.value(), this, done);
      else
        app().bridge().openFileMac(path.value(), this, [done, path](const Result<bool>& opened) {
          // Two kinds of refusal are told apart: the request to the host failed, or the host
          // answered false because it could not open the file.
          if (!opened) return done(opened.failure());
          // Nothing here could open it: the host's refusal is a failure of the opener.
          if (!opened.value())
            return done(Failure::of(Failure::Kind::Host, openerFailure(path.value())));
          done(Done{});
        });
    });
  });
}

void FilesBrowser::upload(const QStringList& paths, Then<QStringList> done) {
  // The crumb is taken once for the whole batch, so the remaining files still go to this folder if
  // the user opens another. With no paths or no open folder the answer is an empty list.
  const std::optional<Crumb> crumb = openCrumb();
  if (paths.isEmpty() || !crumb) return done(QStringList());
  // uploads_ counts running batches and uploadTotal_ counts files over all of them: batches of 3
  // and 2 files started together give 2 and 5.
  ++uploads_;
  uploadTotal_ += int(paths.size());
  notify();
  sendNext(*crumb, paths, {}, std::move(done));
}

// Sends one file and calls itself from the reply. The size of sent doubles as the index of the
// next file, so it must grow by exactly one per success. The first failure ends the batch.
void FilesBrowser::sendNext(const Crumb& crumb, const QStringList& paths, QStringList sent,
                            Then<QStringList> done) {
  auto finish = [this, crumb, paths, sent, done](const std::optional<Failure>& failure) {
    // What this upload did not send leaves the total; the counters rest once none runs.
    uploadTotal_ -= int(paths.size() - sent.size());
    // If the third of 5 files fails, sent holds 2 and the total falls by 3, leaving just the 2
    // that are counted as done. Both counters go back to zero only with the last batch, since
    // another one may still be adding to them.
    if (--uploads_ == 0) uploadTotal_ = uploadDone_ = 0;
    notify();
    // Reloads after a failure too, because files sent before it are already in the folder. The
    // caller then gets the failure and not the names sent so far.
    reload(crumb, [sent, failure, done] {
      if (failure) return done(*failure);
      done(sent);
    });
  };
  if (sent.size() == paths.size()) return finish(std::nullopt);
  const QString local = paths.at(sent.size());
  const QString name = local.section(QLatin1Char('/'), -1);
  QString command = QStringLiteral("upload_file");
  Params params{{"path", local}, {"parent_id", crumb.id}};
  // Mind the key "path": for upload_file it is the local file, for external_upload the place on
  // the connection, with the local file under "local_path".
  if (crumb.mode == CrumbMode::External) {
    command = QStringLiteral("external_upload");
    params = {{"conn", crumb.conn.value_or(QString())},
              {"path", joined(crumb.path, name)},
              {"local_path", local}};
  }
  call(
      command, params,
      [this, crumb, paths, sent, name, done](const QJsonObject& reply) mutable {
        ++uploadDone_;
        notify();
        // The name in the reply wins over the local one, as the file may have been stored under a
        // different name.
        sent << presentText(reply.value(QStringLiteral("name"))).value_or(name);
        sendNext(crumb, paths, sent, done);
      },
      finish);
}

void FilesBrowser::createFolder(const QString& name, Then<Done> done) {
  const std::optional<Crumb> crumb = openCrumb();
  if (!crumb) return done(Failure::of(Failure::Kind::Other, QStringLiteral("нет папки")));
  // Checked before a command is chosen, so a bad name costs no request.
  if (isBadTypedName(name)) return done(refusedName());
  QString command = QStringLiteral("create_folder");
  Params params{{"parent_id", crumb->id}, {"name", name}};
  if (crumb->mode == CrumbMode::External) {
    command = QStringLiteral("external_mkdir");
    params = {{"conn", crumb->conn.value_or(QString())}, {"path", joined(crumb->path, name)}};
  }
  // done waits for the reload, so the new folder can be in the listing by the time the caller
  // hears of success.
  call(command, params, reloading(*crumb, done), failTo(done));
}

void FilesBrowser::rename(const Node& node, const QString& name, Then<Done> done) {
  if (isBadTypedName(name)) return done(refusedName());
  const std::optional<Crumb> crumb = openCrumb();
  auto ok = [this, crumb, done](const QJsonObject& reply) {
    // With no folder open there is nothing to reload, and the rename still counts as done.
    if (crumb) return reloading(*crumb, done)(reply);
    done(Done{});
  };
  if (isExternal(node)) {
    const QString from = extPath(node);
    // An external rename takes full paths, so the parent must be kept: "docs/a.txt" renamed to
    // "b.txt" gives "docs/b.txt", while "a.txt" has no slash and becomes plain "b.txt".
    const int slash = from.lastIndexOf(QLatin1Char('/'));
    const QString to = slash < 0 ? name : from.left(slash) + QLatin1Char('/') + name;
    call(QStringLiteral("external_rename"), {{"conn", extConn(node)}, {"from", from}, {"to", to}},
         ok, failTo(done));
    return;
  }
  Params params{{"node_id", idOf(node)}, {"name", name}};
  addEtag(params, node);
  call(QStringLiteral("rename_node"), params, ok, failTo(done));
}

void FilesBrowser::moveTo(const Node& node, const QString& parentId, Then<QString> done) {
  const std::optional<Crumb> crumb = openCrumb();
  const QString id = idOf(node);
  // A move is the rename command with a new parent and no name.
  Params params{{"node_id", id}, {"parent_id", parentId}};
  addEtag(params, node);
  call(
      QStringLiteral("rename_node"), params,
      [this, crumb, id, node, done](const QJsonObject& reply) {
        // The row is taken out of the listing it was moved from without a reload. The caller gets
        // the name from the reply, or the old one if the reply has none.
        dropFrom(crumb, id);
        done(presentText(reply.value(QStringLiteral("name")))
                 .value_or(textOrEmpty(node.value(QStringLiteral("name")))));
      },
      failTo(done));
}

void FilesBrowser::reloadNode(const Node& node, Then<Done> done) {
  const std::optional<Crumb> crumb = openCrumb();
  const QString id = idOf(node);
  call(
      QStringLiteral("node_info"), {{"node_id", id}},
      [this, crumb, id, done](const QJsonObject& reply) {
        // Refreshes one row in place, laying the reply over the old fields; the other rows and
        // their order stay. If the row has left the listing meanwhile, nothing changes and done
        // still reports success.
        editListing(crumb, [&](QList<Node>& list) {
          for (Node& row : list)
            if (idOf(row) == id) row = laidOver(row, reply);
        });
        done(Done{});
      },
      failTo(done));
}

void FilesBrowser::copyTo(const Node& node, const QString& parentId, Then<QString> done) {
  placeInto(QStringLiteral("copy_node"), node, parentId, std::move(done));
}

void FilesBrowser::createShortcut(const Node& node, const QString& parentId, Then<QString> done) {
  placeInto(QStringLiteral("shortcut_create"), node, parentId, std::move(done));
}

// Common path of copying and making a shortcut. The source stays where it is, so the open listing
// changes only if it is the destination itself; just then it is reloaded before done.
void FilesBrowser::placeInto(const QString& command, const Node& node, const QString& parentId,
                             Then<QString> done) {
  const std::optional<Crumb> crumb = openCrumb();
  call(
      command, {{"node_id", idOf(node)}, {"parent_id", parentId}},
      [this, crumb, node, parentId, done](const QJsonObject& reply) {
        const QString name = presentText(reply.value(QStringLiteral("name")))
                                 .value_or(textOrEmpty(node.value(QStringLiteral("name"))));
        if (crumb && crumb->id == parentId) return reload(*crumb, [done, name] { done(name); });
        done(name);
      },
      failTo(done));
}

// The source stays on its connection, so the open listing is neither reloaded nor edited.
void FilesBrowser::copyToDrive(const Node& node, Then<QString> done) {
  call(
      QStringLiteral("external_copy_to_drive"), {{"conn", extConn(node)}, {"path", extPath(node)}},
      [node, done](const QJsonObject& reply) {
        done(presentText(reply.value(QStringLiteral("name")))
                 .value_or(textOrEmpty(node.value(QStringLiteral("name")))));
      },
      failTo(done));
}

void FilesBrowser::deleteNode(const Node& node, Then<Done> done) {
  if (isExternal(node)) {
    // recursive is true only for a folder. An external node is named by connection and path, and
    // no etag is sent for it.
    call(QStringLiteral("external_delete"),
         {{"conn", extConn(node)}, {"path", extPath(node)}, {"recursive", isFolderNode(node)}},
         dropping(node, done), failTo(done));
    return;
  }
  Params params{{"node_id", idOf(node)}};
  addEtag(params, node);
  call(QStringLiteral("delete_node"), params, dropping(node, done), failTo(done));
}

void FilesBrowser::deleteForever(const Node& node, Then<Done> done) {
  call(QStringLiteral("trash_delete"), {{"node_id", idOf(node)}}, dropping(node, done),
       failTo(done));
}

void FilesBrowser::restore(const Node& node, Then<Done> done) {
  call(QStringLiteral("trash_restore"), {{"node_id", idOf(node)}}, dropping(node, done),
       failTo(done));
}

void FilesBrowser::decline(const Node& node, Then<Done> done) {
  call(QStringLiteral("share_decline"), {{"node_id", idOf(node)}}, dropping(node, done),
       failTo(done));
}

void FilesBrowser::emptyTrash(Then<TrashCounts> done) {
  const std::optional<Crumb> crumb = openCrumb();
  call(
      QStringLiteral("trash_empty"), {},
      [this, crumb, done](const QJsonObject& reply) {
        // A partly failed run still arrives as success: with 7 deleted and 2 failed, done gets
        // both counts, and the caller has to look at failed.
        const TrashCounts counts{wholeNumber(reply.value(QStringLiteral("deleted"))),
                                 wholeNumber(reply.value(QStringLiteral("failed")))};
        if (!crumb) return done(counts);
        reload(*crumb, [done, counts] { done(counts); });
      },
      failTo(done));
}

void FilesBrowser::setFavorite(const Node& node, bool on, Then<Done> done) {
  const std::optional<Crumb> crumb = openCrumb();
  // Settled before sending, because the user may be elsewhere when the reply comes. It holds only
  // for the list directly under Favorites, not for a folder opened from it.
  const bool favoritesList =
      crumb && crumbs().first().place == PlaceKind::Favorites && crumb->mode == CrumbMode::List;
  const QString id = idOf(node);
  call(
      QStringLiteral("favorite_set"), {{"node_id", id}, {"on", on}},
      [this, crumb, favoritesList, id, on, done](const QJsonObject&) {
        // Runs after switching on and off alike, so that offline copies follow the change. Its
        // outcome does not affect this action.
        if (app().offlineFavoritesOn()) app().syncOfflineFavorites(this, ignore);
        editListing(crumb, [&](QList<Node>& list) {
          // A node that is no favourite any more leaves the favourites list; in other listings its
          // row stays and only the flag changes.
          if (!on && favoritesList) {
            list.removeIf([&id](const Node& entry) { return idOf(entry) == id; });
            return;
          }
          for (Node& entry : list)
            if (idOf(entry) == id) entry.insert(QStringLiteral("favorite"), on);
        });
        done(Done{});
      },
      failTo(done));
}

void FilesBrowser::bulk(const QString& op, const QStringList& ids, const BulkArgs& args,
                        Then<BulkCounts> done) {
  const std::optional<Crumb> crumb = openCrumb();
  Params params{{"op", op}, {"ids", QJsonArray::fromStringList(ids)}};
  // Optional arguments are left out when not given, so one method serves operations with and
  // without a destination or tags.
  if (args.parentId) params.append({QStringLiteral("parent_id"), *args.parentId});
  if (!args.tagAdd.isEmpty())
    params.append({QStringLiteral("tag_add"), QJsonArray::fromStringList(args.tagAdd)});
  call(
      QStringLiteral("nodes_bulk"), params,
      [this, crumb, done](const QJsonObject& reply) {
        // As with emptying the trash, single items can fail inside a successful reply, so the
        // caller must read the failed count.
        const BulkCounts counts{wholeNumber(reply.value(QStringLiteral("ok"))),
                                wholeNumber(reply.value(QStringLiteral("failed")))};
        if (!crumb) return done(counts);
        reload(*crumb, [done, counts] { done(counts); });
      },
      failTo(done));
}

// Makes a success handler that ignores the reply's content and calls done once the reload has
// ended.
std::function<void(const QJsonObject&)> FilesBrowser::reloading(const Crumb& crumb,
                                                                Then<Done> done) {
  return [this, crumb, done](const QJsonObject&) { reload(crumb, [done] { done(Done{}); }); };
}

std::function<void(const QJsonObject&)> FilesBrowser::dropping(const Node& node, Then<Done> done) {
  // openCrumb and idOf run when the handler is made, before the command goes out, so the row is
  // dropped from the listing it was deleted from and not from one opened since.
  return [this, crumb = openCrumb(), id = idOf(node), done](const QJsonObject&) {
    dropFrom(crumb, id);
    done(Done{});
  };
}

Failure FilesBrowser::refusedName() const {
  return Failure::of(Failure::Kind::Other, badNameText(windowL(app().locale())));
}

void reportFileEvent(AppState& app, const QString& type, const Node& node,
                     const std::optional<QString>& target) {
  Params params{{"type", type}};
  const std::optional<QString> id = presentText(node.value(QStringLiteral("id")));
  // An external node is reported without a node_id, by name only.
  if (id && !isExternal(node)) params.append({QStringLiteral("node_id"), *id});
  params.append({QStringLiteral("name"), textOrEmpty(node.value(QStringLiteral("name")))});
  const QJsonValue size = node.value(QStringLiteral("size"));
  // The size is sent only if it is a whole number: 1024 passes, while 10.5 or a missing size
  // leaves bytes out.
  if (size.isDouble() && size.toDouble() == double(qint64(size.toDouble())))
    params.append({QStringLiteral("bytes"), size});
  if (target) params.append({QStringLiteral("target"), *target});
  // The application is the context here, so the event does not depend on the page that caused it.
  // The reply is ignored, and a failed report goes unnoticed by the user.
  app.ipc().call(QStringLiteral("telemetry_event"), params, &app, ignore);
}

}  // namespace app
