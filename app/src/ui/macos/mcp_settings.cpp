/*
 * Shows whether AI agents may use the drive, lets the user switch that, and connects the agents'
 * clients. McpModel takes the access state from core calls and the client list from "mcp" commands
 * run through the launcher, and emits changed() when something new is to be shown. McpHost answers
 * that signal, and each AppState change, by rendering a group it builds once the first status has
 * arrived. The group derives its rows from the model through mcpVisible(), and its switch and
 * buttons call back into the model.
 */
#include "ui/macos/mcp_settings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// The switch row's badge.
constexpr int kBadge = 24;

// Only a JSON true counts. A missing key, null, 1 or the string "true" all give false, so an
// incomplete answer reads as off and not allowed.
bool isTrue(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isBool() && value.toBool();
}

}  // namespace

McpClient McpClient::from(const QJsonObject& entry) {
  return {textForm(entry.value(QStringLiteral("id"))),
          textForm(entry.value(QStringLiteral("title"))), isTrue(entry, "auto"),
          isTrue(entry, "detected"), isTrue(entry, "connected")};
}

// ---------------------------------------------------------------------------------------------
// The model

McpModel::McpModel(AppState& state, QObject* parent) : QObject(parent), state_(state) {}

// A failed call changes nothing and emits nothing; if it was the first one, loaded_ stays false
// and the host stays hidden. done runs after either outcome.
void McpModel::load(std::function<void()> done) {
  state_.call(QStringLiteral("mcp_status"), {}, this,
              [this, done = std::move(done)](const Reply& reply) {
                if (reply) apply(*reply);
                if (done) done();
              });
}

// The new state is taken from the reply, not from the argument. After a failure the flags keep
// their old values, and changed() makes the group put the switch back and show the message.
void McpModel::set(bool enabled, std::function<void()> done) {
  message_.reset();
  state_.call(QStringLiteral("mcp_set"), {{QStringLiteral("enabled"), enabled}}, this,
              [this, done = std::move(done)](const Reply& reply) {
                if (reply) {
                  apply(*reply);
                } else {
                  message_ = reply.failure().text;
                  Q_EMIT changed();
                }
                if (done) done();
              });
}

void McpModel::apply(const QJsonObject& result) {
  // Has to be set before the signal, because McpHost::render() returns early while it is false.
  loaded_ = true;
  enabled_ = isTrue(result, "enabled");
  allowed_ = isTrue(result, "allowed");
  Q_EMIT changed();
  // mcpVisible() lists nobody while access is off or forbidden, so the command is run only when
  // its answer can be shown. The signal above has already updated the switch by then.
  if (enabled_ && allowed_) loadClients();
}

// Replaces the configuration text and the clients together, and only once the output has parsed as
// a JSON object. A failed run, a non-zero exit code or other output keeps the previous ones
// without a signal; done still runs.
void McpModel::loadClients(std::function<void()> done) {
  state_.launcher().run(
      {QStringLiteral("mcp"), QStringLiteral("clients"), QStringLiteral("--json")}, this,
      [this, done = std::move(done)](Result<RunOutput> ran) {
        if (ran && ran->code == 0) {
          const QJsonDocument document = QJsonDocument::fromJson(ran->out.toUtf8());
          if (document.isObject()) {
            const QJsonObject listing = document.object();
            entry_ = textForm(listing.value(QStringLiteral("entry")));
            clients_.clear();
            for (const QJsonValue& client : listing.value(QStringLiteral("clients")).toArray())
              clients_ << McpClient::from(client.toObject());
            Q_EMIT changed();
          }
        }
        if (done) done();
      });
}

// A client that cannot be configured automatically gets the configuration on the clipboard, and
// done runs at once. For the others an install command is run, and done waits until the list has
// been read again.
void McpModel::act(const McpClient& client, std::function<void()> done) {
  if (!client.autoConfig) {
    QGuiApplication::clipboard()->setText(entry_);
    message_ = windowL(state_).pick("Configuration copied", "Настройка скопирована");
    Q_EMIT changed();
    if (done) done();
    return;
  }
  state_.launcher().run(
      {QStringLiteral("mcp"), QStringLiteral("install"), QStringLiteral("--client"), client.id},
      this, [this, title = client.title, done = std::move(done)](Result<RunOutput> ran) mutable {
        const L& l = windowL(state_);
        // Three outcomes: the run itself failed, the command ended with an error code, or it
        // succeeded. A code of 1 with the error output "no access\n" shows "no access".
        if (!ran)
          message_ = ran.failure().text;
        else if (ran->code != 0)
          message_ = ran->err.trimmed();
        else
          message_ = title + l.pick(": connected, restart the client",
                                    ": подключено, перезапустите клиент");
        Q_EMIT changed();
        // Runs after a failed install too; whether the client counts as connected is decided by
        // the new listing, not by the exit code.
        loadClients(std::move(done));
      });
}

// The order is a priority: the organization's ban hides any message, and a message hides the
// general explanation. A message stays until the next set() clears it or another action replaces
// it.
QString mcpSubtitle(const L& l, const McpModel& model) {
  if (!model.allowed())
    return l.pick("Your organization has disabled AI agent access",
                  "Организация запретила доступ ИИ-агентов");
  if (model.message()) return *model.message();
  return l.pick(
      "Assistants on this computer can search, read and change files on the drive with your "
      "rights. The contents of files they read go to the assistant's model, usually to its "
      "provider's cloud.",
      "Ассистенты на этом компьютере смогут искать, читать и менять файлы на диске с вашими "
      "правами. Содержимое прочитанных файлов уходит модели ассистента, обычно в облако её "
      "поставщика.");
}

QList<McpClient> mcpVisible(const McpModel& model) {
  QList<McpClient> out;
  if (!model.enabled() || !model.allowed()) return out;
  for (const McpClient& client : model.clients())
    if (!client.autoConfig || client.detected || client.connected) out << client;
  return out;
}

// Being connected is tested first, so the instructions for a client disappear once it is
// connected. For an automatic client the last text holds because mcpVisible() lets an unconnected
// one through only when it was detected.
QString mcpClientSubtitle(const L& l, const McpClient& client) {
  if (client.connected) return l.pick("Connected", "Подключён");
  if (client.id == QStringLiteral("gigacode-ide"))
    return l.pick(
        "Settings, GigaCode, MCP: add a Local (STDIO) server, take the command and arguments from "
        "the configuration",
        "Настройки, GigaCode, MCP: добавьте сервер типа Local (STDIO), команду и аргументы "
        "возьмите из настройки");
  if (client.id == QStringLiteral("sourcecraft"))
    return l.pick(
        "In the Code Assistant chat open MCP servers, then Edit Global MCP, and add the "
        "configuration to mcpServers",
        "В чате Code Assistant откройте MCP-серверы, затем Edit Global MCP, и добавьте настройку "
        "в mcpServers");
  if (client.id == QStringLiteral("other"))
    return l.pick("Add the configuration to the client's MCP section: run a command over stdio",
                  "Добавьте настройку в раздел MCP клиента: запуск команды по stdio");
  return l.pick("Found on this computer", "Найден на этом компьютере");
}

// ---------------------------------------------------------------------------------------------
// The host

McpHost::McpHost(AppState& state, McpGroupBuilder builder, QWidget* parent)
    : QWidget(parent), model_(new McpModel(state, this)), builder_(std::move(builder)) {
  setObjectName(QStringLiteral("settings-mcp-host"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  hide();
  connect(model_, &McpModel::changed, this, &McpHost::render);
  connect(&state, &AppState::changed, this, &McpHost::render);
  // Comes after the connections, so the first changed() finds render() listening. Until then the
  // host stays hidden.
  model_->load();
}

void McpHost::render() {
  // AppState changes can arrive before the first status, when there is nothing true to show yet.
  if (!model_->loaded()) return;
  if (group_ == nullptr) {
    group_ = builder_(*model_);
    layout()->addWidget(group_);
    show();
  }
  group_->render();
}

// ---------------------------------------------------------------------------------------------
// The settings page's group

MacMcpGroup::MacMcpGroup(AppState& state, McpModel& model, QWidget* parent)
    : McpGroupView(parent), state_(state), model_(model) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  group_ = new MacGroup({}, this);
  group_->setObjectName(QStringLiteral("settings-mcp"));
  layout->addWidget(group_);
  switchRow_ = new MacRow;
  switchRow_->setObjectName(QStringLiteral("mcp-access"));
  switchRow_->setLeading(
      new MacBadgeIcon(MacGlyph::Sparkles, QColor::fromRgba(kMacPurple), kBadge));
  // The starting value lasts only until the first render(). A press just passes the wish to the
  // model; render() sets the position that the answer gives.
  switch_ = new MacSwitch(false, [this](bool on) { model_.set(on); });
  switch_->setObjectName(QStringLiteral("mcp-switch"));
  switchRow_->setTrailing(switch_);
  group_->addRow(switchRow_);
}

void MacMcpGroup::render() {
  const L& l = windowL(state_);
  const QString title = l.pick("AI agent access", "Доступ ИИ-агентов");
  group_->setHeader(title);
  group_->setFooter(mcpSubtitle(l, model_));
  switchRow_->setTitle(title);
  // A ban wins over the stored setting: enabled true with allowed false shows the switch off and
  // disabled.
  switch_->setValue(model_.enabled() && model_.allowed());
  switch_->setEnabled(model_.allowed());

  const QList<McpClient> visible = mcpVisible(model_);
  QStringList ids;
  for (const McpClient& client : visible) ids << client.id;
  QStringList shown;
  for (const auto& [id, row] : rows_) shown << id;
  // The rows are rearranged only when the ids or their order differ; otherwise the loop at the end
  // just updates them in place.
  if (ids != shown) {
    QHash<QString, MacRow*> kept;
    for (const auto& [id, row] : rows_) {
      // The index is looked up for each row, as it shifts with every row taken. The switch row is
      // not in rows_ and so stays first. Going from a, b, c to b, d keeps b, deletes a and c, and
      // makes d.
      group_->takeRow(group_->rows().indexOf(row));
      if (ids.contains(id))
        kept.insert(id, row);
      else
        delete row;
    }
    rows_.clear();
    for (const QString& id : ids) {
      MacRow* row = kept.value(id);
      if (row == nullptr) {
        row = new MacRow;
        row->setObjectName(QStringLiteral("mcp-client-") + id);
      }
      group_->addRow(row);
      row->show();
      rows_.append({id, row});
    }
  }
  // rows_ now has the same ids in the same order as visible, either because they matched or
  // because it was just rebuilt, so one index serves both.
  for (int i = 0; i < visible.size(); ++i) {
    const McpClient& client = visible[i];
    MacRow* row = rows_[i].second;
    row->setTitle(client.id == QStringLiteral("other")
                      ? l.pick("Other MCP client", "Другой клиент MCP")
                      : client.title);
    row->setSubtitle(mcpClientSubtitle(l, client));
    // Null for a new row, which has no trailing widget yet.
    auto* button = qobject_cast<MacButton*>(row->trailing());
    if (client.connected) {
      if (button != nullptr) row->setTrailing(nullptr);
      continue;
    }
    if (button == nullptr) {
      // The client is looked up when pressed: a render may run inside the action.
      button = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular,
                             [this, id = client.id] {
                               // Does nothing when the id is no longer visible. The list returned
                               // by mcpVisible() lives until the loop is left, so the reference
                               // given to act() is valid throughout that call.
                               for (const McpClient& shown : mcpVisible(model_))
                                 if (shown.id == id) return model_.act(shown);
                             });
      button->setObjectName(QStringLiteral("mcp-act-") + client.id);
      row->setTrailing(button);
      // The row may be on screen already.
      button->show();
    }
    // Set at every render, because a kept button may need another language or, after a new
    // listing, the other action's text.
    button->setText(client.autoConfig ? l.pick(texts::kConnect)
                                      : l.pick("Copy configuration", "Скопировать настройку"));
  }
}

}  // namespace app
