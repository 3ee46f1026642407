#pragma once

// The AI agent group of the settings page: the user's consent to agent access through the core's
// MCP server, and the agent applications the core knows, each with a button that connects it (the
// core writes its entry into the application's configuration) or copies the entry for manual
// set-up.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace app {

class AppState;
class L;
class MacGroup;
class MacRow;
class MacSwitch;

// One agent application as the core lists it; flags are true only for the JSON value true.
struct McpClient {
  QString id;
  QString title;
  bool autoConfig = false;
  bool detected = false;
  bool connected = false;

  static McpClient from(const QJsonObject& entry);
};

// The observable state of the group for one application state.
class McpModel : public QObject {
  Q_OBJECT
 public:
  explicit McpModel(AppState& state, QObject* parent = nullptr);

  const QList<McpClient>& clients() const { return clients_; }
  const QString& entry() const { return entry_; }
  bool loaded() const { return loaded_; }
  bool enabled() const { return enabled_; }
  bool allowed() const { return allowed_; }
  const std::optional<QString>& message() const { return message_; }

  // "mcp_status"; a failure leaves the model not loaded, silently. done runs once the status is
  // applied or refused (the client list it may start is not awaited).
  void load(std::function<void()> done = {});
  // "mcp_set"; a failure becomes the message and the switch keeps its value.
  void set(bool enabled, std::function<void()> done = {});
  // Connects an application the core can configure, or copies the entry for one it cannot; done
  // runs after the list has been read again (connecting) or at once (copying).
  void act(const McpClient& client, std::function<void()> done = {});
  // Reads the client list from the core's command line; a failure keeps the list, silently.
  void loadClients(std::function<void()> done = {});

 Q_SIGNALS:
  void changed();

 private:
  void apply(const QJsonObject& result);

  AppState& state_;
  QList<McpClient> clients_;
  QString entry_;
  bool loaded_ = false;
  bool enabled_ = false;
  bool allowed_ = true;
  std::optional<QString> message_;
};

// The group's explanation: the policy's refusal, else the last action's message, else the warning
// about what agents can do.
QString mcpSubtitle(const L& l, const McpModel& model);
// The clients offered: none unless the switch is on and the policy permits; an application the
// core could configure but that is not on this computer is left out.
QList<McpClient> mcpVisible(const McpModel& model);
QString mcpClientSubtitle(const L& l, const McpClient& client);

// A group a builder makes once for a loaded model; the host asks it to render after every change.
class McpGroupView : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void render() = 0;
};
using McpGroupBuilder = std::function<McpGroupView*(McpModel& model)>;

// Owns a model, loads it at once, shows nothing until it is loaded and the builder's group
// afterwards, redrawn on every change of the model or the language.
class McpHost : public QWidget {
  Q_OBJECT
 public:
  McpHost(AppState& state, McpGroupBuilder builder, QWidget* parent = nullptr);
  McpModel& model() { return *model_; }
  McpGroupView* group() const { return group_; }

 private:
  void render();

  McpModel* model_;
  McpGroupBuilder builder_;
  McpGroupView* group_ = nullptr;
};

// The settings page's form of the group (key "settings-mcp").
class MacMcpGroup : public McpGroupView {
  Q_OBJECT
 public:
  MacMcpGroup(AppState& state, McpModel& model, QWidget* parent = nullptr);
  void render() override;

 private:
  AppState& state_;
  McpModel& model_;
  MacGroup* group_;
  MacRow* switchRow_;
  MacSwitch* switch_;
  // The client rows by id, in the core's order.
  QList<QPair<QString, MacRow*>> rows_;
};

}  // namespace app
