/*
 * Runs the sign-ins that finish within one command (password, second factor, pairing link) and
 * holds the steps that background sign-ins share with them. Each such command gets its storage
 * through sign_in_target, builds a TokenRequest and passes it to send_login, which has login_reply
 * hand back a further step or run complete_sign_in. Background sign-ins call begin_flow to take
 * the single pending_login slot and leave their outcome through settle_flow, where login_status
 * reads it. The slot has its own lock and so has each flow; code that holds both takes the slot's
 * first.
 */
#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "models/login.h"
#include "models/token_request.h"
#include "service/detail/sign_in.h"
#include "service/service.h"
#include "transport/white_space.h"

namespace sk::service {

namespace {

// Sends a grant whose answer may be a further step, and makes the sign-in command's reply of it.
Task<Result<nlohmann::json>> send_login(Service& service, std::shared_ptr<StorageRuntime> runtime,
                                        models::TokenRequest request, std::string method) {
  auto sending = runtime->client->login_outcome(request);
  auto outcome = co_await std::move(sending);
  if (!outcome) co_return unexpected(std::move(outcome.error()));
  // `runtime` can be moved only now: its client was in use until the answer came.
  auto replying = service.login_reply(std::move(runtime), std::move(*outcome), std::move(method));
  co_return co_await std::move(replying);
}

// A server address as text without its trailing "/", for comparing storages by server.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Task<Result<detail::SignInTarget>> detail::sign_in_target(Service& service,
                                                          std::optional<std::string> key) {
  auto finding = service.runtime(std::move(key));
  auto found = co_await std::move(finding);
  if (!found) co_return unexpected(std::move(found.error()));
  // Taken only once the runtime is found, so the settings are not locked during that wait; it
  // covers the reading of the device name.
  auto guard = co_await service.settings_lock.read();
  if (!guard) co_return unexpected(detail::cancelled());
  co_return SignInTarget{std::move(*found), service.settings.device_name_or_host()};
}

// Puts a fresh flow in the slot, replacing whatever sign-in was there. The task of a replaced
// sign-in still shares its own flow object and settles that one, so it cannot overwrite the state
// of the newer sign-in.
Task<Result<std::shared_ptr<LoginFlowState>>> detail::begin_flow(Service& service,
                                                                 std::string key) {
  auto flow = std::make_shared<LoginFlowState>();
  auto guard = co_await service.pending_login_lock.lock();
  if (!guard) co_return unexpected(detail::cancelled());
  service.pending_login = PendingLogin{std::move(key), flow};
  co_return flow;
}

// Writes the outcome once: the first to settle a pending flow wins and later calls change nothing.
// Both arguments are references used after a suspension, so the caller must keep them alive until
// the task has ended.
Task<void> detail::settle_flow(LoginFlowState& flow, const Result<std::string>& outcome) {
  auto guard = co_await flow.lock.lock();
  if (!guard) co_return;
  // A sign-in by another method may have settled it first; that one stands.
  if (!std::holds_alternative<LoginFlowState::Pending>(flow.state)) co_return;
  if (outcome)
    flow.state = LoginFlowState::SignedIn{*outcome};
  else
    flow.state = LoginFlowState::Failed{outcome.error().human()};
}

// The common end of every sign-in here: finish_login must succeed before the server is asked who
// the user is. When a background sign-in calls this, its own flow may be settled below already,
// and the settle_flow it makes afterwards then finds nothing pending. On a failure no flow is
// touched, and the caller reports the error.
Task<Result<models::Me>> detail::complete_sign_in(Service& service,
                                                  std::shared_ptr<StorageRuntime> runtime,
                                                  std::string method) {
  auto finishing = service.finish_login(runtime, std::move(method));
  if (auto finished = co_await std::move(finishing); !finished)
    co_return unexpected(std::move(finished.error()));
  auto asking = runtime->client->me();
  auto me = co_await std::move(asking);
  if (!me) co_return me;

  // A background sign-in of this storage still waiting (its command interrupted) is over now:
  // its state shows this sign-in, and its poll stops.
  std::shared_ptr<LoginFlowState> flow;
  {
    // The flow is copied out and the slot released before settle_flow waits for the flow's lock.
    // If the slot's lock is not obtained, `flow` stays null and the sign-in still counts as
    // successful.
    auto guard = co_await service.pending_login_lock.lock();
    if (guard && service.pending_login && service.pending_login->storage_key == runtime->config.key)
      flow = service.pending_login->flow_state;
  }
  if (flow) {
    // Named because settle_flow takes it by reference: a temporary would be gone at the end of the
    // next statement, before the task is awaited.
    const Result<std::string> outcome = me->shown_name();
    auto settling = settle_flow(*flow, outcome);
    co_await std::move(settling);
  }
  co_return me;
}

Task<Result<nlohmann::json>> Service::login_reply(std::shared_ptr<StorageRuntime> runtime,
                                                  models::LoginOutcome outcome,
                                                  std::string method) {
  // A further step is the caller's to show; the second factor comes back through login_mfa.
  if (auto* step = std::get_if<models::LoginStep>(&outcome))
    co_return ipc_json::login_step(runtime->config.key, std::move(*step));

  // `runtime` is copied, not moved, since the reply below still needs its key.
  auto completing = detail::complete_sign_in(*this, runtime, std::move(method));
  auto me = co_await std::move(completing);
  if (!me) co_return unexpected(std::move(me.error()));
  co_return ipc_json::login_ok(runtime->config.key, *me);
}

// Reports the sign-in in the slot as "none", "pending", "ok" with the user, or "error" with the
// text. Reading does not clear the slot, so a repeated question can get the same answer.
Task<nlohmann::json> Service::login_status() {
  nlohmann::json reply = nlohmann::json::object();
  auto slot = co_await pending_login_lock.lock();
  if (!slot || !pending_login) {
    reply["state"] = "none";
    co_return reply;
  }
  const auto flow = pending_login->flow_state;
  reply["storage_key"] = pending_login->storage_key;
  // The slot's lock is still held here, so the key already in the reply and this state belong to
  // the same sign-in.
  auto reading = co_await flow->lock.lock();
  if (!reading) {
    reply["state"] = "pending";  // not read: the caller went away meanwhile
  } else if (const auto* done = std::get_if<LoginFlowState::SignedIn>(&flow->state)) {
    reply["state"] = "ok";
    reply["user"] = done->user;
  } else if (const auto* failed = std::get_if<LoginFlowState::Failed>(&flow->state)) {
    reply["state"] = "error";
    reply["error"] = failed->error;
  } else {
    reply["state"] = "pending";
  }
  co_return reply;
}

Task<Result<nlohmann::json>> Service::login_methods(std::optional<std::string> key) {
  auto finding = runtime(std::move(key));
  auto found = co_await std::move(finding);
  if (!found) co_return unexpected(std::move(found.error()));
  const auto rt = *found;

  // A server that cannot be reached still gets an answer: the defaults.
  auto fetching = known_server_info(rt);
  auto info = co_await std::move(fetching);
  // Only a storage that is not found fails this command; an error from the server's info is
  // dropped in favour of default methods.
  co_return ipc_json::login_methods(rt->config.key,
                                    info ? std::move(info->login) : models::LoginMethods{});
}

Task<Result<nlohmann::json>> Service::login_password(std::string login, std::string password,
                                                     std::optional<std::string> key,
                                                     std::optional<std::string> tenant) {
  auto targeting = detail::sign_in_target(*this, std::move(key));
  auto target = co_await std::move(targeting);
  if (!target) co_return unexpected(std::move(target.error()));
  const auto rt = target->runtime;

  // The parameter goes as given, an empty one included; the password goes nowhere else.
  auto request = models::TokenRequest::for_password(std::move(login), std::move(password),
                                                    tenant ? tenant : rt->config.tenant,
                                                    std::move(target->device_name));
  auto sending = send_login(*this, rt, std::move(request), "password");
  auto reply = co_await std::move(sending);
  // Only a completed sign-in with a tenant given goes on to the settings; an error or a further
  // step is returned as it is.
  if (!reply || reply->value("state", "") != "ok" || !tenant) co_return reply;

  // The tenant the user signed in with is kept for the storage; the running runtime keeps its own.
  const std::string trimmed(transport::trim_white_space(*tenant));
  // The request carried the tenant untrimmed, but " acme " is stored as "acme", and a blank one
  // leaves the stored tenant alone.
  if (trimmed.empty()) co_return reply;
  auto guard = co_await settings_lock.write();
  if (!guard) co_return unexpected(detail::cancelled());
  // The storage is looked up again by key, since the list may have changed during the sign-in; if
  // it is gone, nothing is saved. The write lock stays held through the save.
  for (auto& storage : settings.storages) {
    if (storage.key != rt->config.key) continue;
    if (storage.tenant == trimmed) break;
    storage.tenant = trimmed;
    auto saving = save_settings();
    if (auto saved = co_await std::move(saving); !saved)
      co_return unexpected(std::move(saved.error()));
    break;
  }
  co_return reply;
}

Task<Result<nlohmann::json>> Service::login_mfa(std::string challenge, std::string code,
                                                std::optional<std::string> key) {
  auto targeting = detail::sign_in_target(*this, std::move(key));
  auto target = co_await std::move(targeting);
  if (!target) co_return unexpected(std::move(target.error()));
  const auto rt = target->runtime;

  auto request = models::TokenRequest::for_mfa(std::move(code), std::move(target->device_name),
                                               std::move(challenge));
  // Goes through send_login like the first step, so the answer may again be a further step; the
  // method passed on is the same "password" that login_password gives.
  auto sending = send_login(*this, rt, std::move(request), "password");
  co_return co_await std::move(sending);
}

// A link that names a server decides the storage, by matching address or by adding a new one; a
// link without a server leaves the choice to `key`.
Task<Result<nlohmann::json>> Service::login_pair(std::string text, std::optional<std::string> key) {
  auto link = auth::parse_pair_link(text);
  if (!link) co_return unexpected(std::move(link.error()));

  if (link->server) {
    // The address as a client normalises it, which is how storages keep their server; made on
    // the blocking pool, since a client reads the system's trust store.
    std::function<Result<std::string>()> normalise =
        [server = *link->server, os = platform, store = secrets, executors = env.executors]() {
          // The client is made only for the address it reports and is dropped on return. The
          // lambda owns copies of all it uses, as it runs on another pool.
          auto probe = client::ApiClient::create(server, os, store, "probe",
                                                 transport::TransportConfig{}, executors);
          if (!probe) return Result<std::string>(unexpected(std::move(probe.error())));
          return Result<std::string>(without_trailing_slashes((*probe)->server().text()));
        };
    auto probing = run_blocking(env.executors.blocking, std::move(normalise));
    auto address = co_await std::move(probing);
    if (!address) co_return unexpected(std::move(address.error()));
    key.reset();  // the link's server decides the storage
    {
      auto guard = co_await settings_lock.read();
      if (!guard) co_return unexpected(detail::cancelled());
      for (const auto& storage : settings.storages) {
        if (without_trailing_slashes(storage.server) == *address) {
          key = storage.key;
          break;
        }
      }
    }
    // The read lock is released by now, so it is not held while add_storage runs.
    if (!key) {
      auto adding = add_storage(*link->server, std::nullopt);
      auto added = co_await std::move(adding);
      if (!added) co_return unexpected(std::move(added.error()));
      const auto entry = added->find("key");
      // An answer without a text "key" gives an empty key rather than nullopt, which would mean
      // that no storage was named.
      key = entry != added->end() && entry->is_string() ? entry->get<std::string>() : std::string();
    }
  }

  auto targeting = detail::sign_in_target(*this, std::move(key));
  auto target = co_await std::move(targeting);
  if (!target) co_return unexpected(std::move(target.error()));
  const auto rt = target->runtime;

  auto request =
      models::TokenRequest::for_pair_code(std::move(link->code), std::move(target->device_name));
  auto sending = send_login(*this, rt, std::move(request), "qr");
  co_return co_await std::move(sending);
}

}  // namespace sk::service
