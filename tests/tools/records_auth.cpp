/*
 * Builds the table entries for sign-in, account, device, transfer and server records. An entry
 * given just a type and a name reads JSON as that type and writes it back with json::to_json.
 * Three entries pass their own writer, so their output is the answer form from ipc_json instead.
 * The writers for LoginMethod and LoginRequest go through functions that work on lists, so the
 * value is wrapped in a list of one and element 0 is taken out again.
 */
#include "models/cache_key.h"
#include "models/device.h"
#include "models/error_body.h"
#include "models/login.h"
#include "models/login_request.h"
#include "models/profile.h"
#include "models/server_info.h"
#include "models/tokens.h"
#include "models/transfer.h"
#include "records.h"

namespace sk::tools {

// Records whose answers need more than the record (a storage key) are written in their declared
// form; the token set's declared form never holds the cache key.
std::vector<RecordEntry> auth_records() {
  using namespace sk::models;
  return {
      entry<TokenSet>("TokenSet"),
      entry<StoredTokens>("StoredTokens"),
      entry<Device>("Device"),
      entry<PushToken>("PushToken"),
      entry<Upload>("Upload"),
      entry<ByteRange>("ByteRange"),
      entry<BlockAck>("BlockAck"),
      entry<ErrorBody>("ErrorBody"),
      entry<ErrorDetail>("ErrorDetail"),
      entry<LoginMethods>("LoginMethods"),
      entry<LoginMethod>(
          "LoginMethod",
          [](const LoginMethod& v) { return json::dump(ipc_json::login_method({v}).at(0)); }),
      entry<LoginStep>("LoginStep"),
      entry<DeviceCodeResponse>("DeviceCodeResponse"),
      entry<LoginOutcome>("LoginOutcome"),
      entry<ServerInfo>("ServerInfo"),
      entry<Tenant>("Tenant"),
      entry<Branding>("Branding"),
      entry<ClientUpdate>("ClientUpdate"),
      entry<TlsInfo>("TlsInfo"),
      entry<Me>("Me"),
      entry<LoginRequest>(
          "LoginRequest",
          [](const LoginRequest& v) { return json::dump(ipc_json::login_request({v}).at(0)); }),
      entry<LoginRequests>("LoginRequests",
                           [](const LoginRequests& v) {
                             // The record holds a list already, so the whole array is written.
                             return json::dump(ipc_json::login_requests(v.items, true));
                           }),
      entry<Wrapped>("Wrapped"),
      entry<Grace>("Grace"),
  };
}

}  // namespace sk::tools
