// The sign-in grants: their answer is tokens (stored at once) or, for some grants, a further step.

#include "base/json_record.h"
#include "client/api_client.h"
#include "models/login.h"
#include "models/token_request.h"

namespace sk::client {

// The tokens are stored before the outcome is returned, so a caller that receives a TokenSet can
// already send authorised calls, and a failed save fails the whole sign-in.
Task<Result<models::LoginOutcome>> ApiClient::login_outcome(const models::TokenRequest& request) {
  auto text = co_await token_answer(request);
  if (!text) co_return unexpected(std::move(text.error()));
  auto outcome = json::from_json<models::LoginOutcome>(*text);
  if (!outcome) co_return unexpected(Error::contract(outcome.error().text()));
  // Any other alternative is a further step and leaves the slot untouched.
  if (const auto* set = std::get_if<models::TokenSet>(&*outcome)) {
    if (auto stored = co_await set_tokens(*set); !stored)
      co_return unexpected(std::move(stored.error()));
  }
  co_return std::move(*outcome);
}

// Storing through set_tokens advances the generation, so a refresh_since still waiting for the
// server finds its number outdated and leaves these tokens alone.
Task<Result<models::TokenSet>> ApiClient::refresh_with(const models::TokenRequest& request) {
  auto set = co_await token_raw(request);
  if (!set) co_return set;
  if (auto stored = co_await set_tokens(*set); !stored)
    co_return unexpected(std::move(stored.error()));
  co_return set;
}

}  // namespace sk::client
