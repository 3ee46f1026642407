// Server information and sign-in: the token endpoint with its six grants, the
// device-code start, the browser authorisation page and the sign-out.

#include "router.h"

namespace sk::fake {

namespace {

constexpr std::string_view kClientId = "igcwai-jvx";

// A missing key, a value of another type and a body that is not an object all give the empty
// string, since find on such a body returns end().
std::string text_of(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string is refused just like a missing one, because text_of does not tell them apart.
std::string require_text(const json& body, const char* key) {
  std::string value = text_of(body, key);
  if (value.empty()) fail(400, "invalid_request", std::string("Нет поля ") + key);
  return value;
}

// Builds the description a client reads before sign-in. With no organisations set up, any tenant
// parameter is accepted; otherwise it must equal the host or the id of one of them, and an unknown
// one gets 404. Leaving the parameter out skips the check.
json server_info(Model& m, const std::optional<std::string>& tenant) {
  json tenants = json::array();
  bool known = m.tenants.empty();
  for (const auto& [id, t] : m.tenants) {
    tenants.push_back({{"host", t.first}, {"title", t.second}});
    known = known || (tenant && (*tenant == t.first || *tenant == id));
  }
  if (tenant && !known) fail(404, "tenant_not_found", "Организация не найдена");
  json info = {{"product", "Skerry"},
               {"server_version", "1.19.0"},
               {"api_versions", {"1.0"}},
               {"min_app_version", "0.1.0"},
               {"tenants", tenants},
               {"login",
                {{"browser", true},
                 {"device_code", true},
                 {"password", true},
                 {"tenant_required", false},
                 {"authorize_url", m.base_url + "/api/client/v1/auth/authorize"},
                 {"device_code_for", json::array()},
                 {"methods",
                  {{{"kind", "password"},
                    {"id", "password"},
                    {"title", "Логин и пароль"},
                    {"sources", json::array()},
                    {"for", json::array()}}}}}},
               {"branding",
                {{"title", "Skerry (тестовый сервер)"},
                 {"short_title", "Skerry"},
                 {"icon_url", m.base_url + "/static/icon.png"},
                 {"color", "#2F6FEB"}}},
               {"tls", {{"tofu_allowed", false}}},
               {"contract_version", "1"}};
  // Patches apply in order over the finished defaults, so a later one wins. By the merge patch
  // rules null removes a key and an array is replaced as a whole.
  for (const auto& patch : m.server_info_patches) info.merge_patch(patch);
  return info;
}

// Every successful grant except refresh ends here with a newly opened session; refresh keeps its
// session and only changes the tokens.
Response tokens_for(Model& m, const User& user) {
  return json_answer(200, m.token_answer(m.open_session(user)));
}

// Called by each grant before it hands out tokens, so an account disabled after a code or session
// was issued is still refused.
User& check_user(Model& m, const std::string& user_id) {
  User& u = m.user(user_id);
  if (u.disabled) {
    fail(403, "account_disabled", "Учётная запись отключена", {{"action", "contact_admin"}});
  }
  return u;
}

// Signs in with login and password, either straight to tokens or, when the user has a second
// factor, to a challenge that mfa_grant completes.
Response password_grant(Model& m, const json& body) {
  const std::string login = require_text(body, "login");
  const std::string password = require_text(body, "password");
  User* u = m.user_by_login(login);
  const std::string tenant = text_of(body, "tenant");
  // The organisation is compared only if both the request and the account name one. An unknown
  // login, a wrong password and a wrong organisation share one answer, so the client can't tell
  // which was wrong.
  if (!u || u->password != password ||
      (!tenant.empty() && !u->tenant.empty() && tenant != u->tenant)) {
    fail(401, "invalid_credentials", "Неверный логин или пароль");
  }
  // Comes after the password check, so only a caller with the right password learns that the
  // account is disabled.
  check_user(m, u->id);
  if (!u->second_factor.empty()) {
    const std::string challenge = "ch_" + random_token(12);
    // The challenge stores the user, so the second step needs just the challenge and the code. No
    // session exists until then.
    m.challenges[challenge] =
        MfaChallenge{u->id, text_of(body, "device_name"), Clock::now() + std::chrono::minutes(5)};
    const bool totp = u->second_factor_channel == "totp";
    return json_answer(200, {{"step", totp ? "totp" : "code"},
                             {"challenge", challenge},
                             {"channel", u->second_factor_channel},
                             {"hint", totp ? "Код из приложения" : "Код отправлен"},
                             {"retry_after_s", 30}});
  }
  return tokens_for(m, *u);
}

// A wrong code leaves the challenge in place, so the user can try again until it expires; a right
// one erases it, so it works once.
Response mfa_grant(Model& m, const json& body) {
  const std::string challenge = require_text(body, "challenge");
  const std::string code = require_text(body, "code");
  const auto it = m.challenges.find(challenge);
  if (it == m.challenges.end() || it->second.expires <= Clock::now()) {
    fail(400, "invalid_challenge", "Запрос кода устарел, войдите заново");
  }
  // The reference is to the user, not into the challenge, so it stays valid after the erase below.
  User& u = check_user(m, it->second.user_id);
  if (code != u.second_factor) fail(401, "invalid_code", "Неверный код");
  m.challenges.erase(it);
  return tokens_for(m, u);
}

// A used code is told apart from an expired one: the first answers invalid_grant, the second
// expired_code.
Response pair_grant(Model& m, const json& body) {
  const std::string code = require_text(body, "code");
  const auto it = m.pair_codes.find(code);
  if (it == m.pair_codes.end() || it->second.used) {
    fail(400, "invalid_grant", "Код подключения не найден или уже использован");
  }
  if (it->second.expires <= Clock::now()) fail(400, "expired_code", "Срок кода подключения истёк");
  // Marked before the user is checked, so a code for a disabled account is spent as well.
  it->second.used = true;
  return tokens_for(m, check_user(m, it->second.user_id));
}

// Answers one poll of a waiting device. The order of the checks sets which error the client sees:
// expiry and refusal end the wait, slow_down and authorization_pending tell it to go on polling.
// An empty user_id means that nobody has confirmed the sign-in yet.
Response device_grant(Model& m, const json& body) {
  const auto it = m.device_grants.find(require_text(body, "device_code"));
  if (it == m.device_grants.end() || it->second.used) {
    fail(400, "invalid_grant", "Код устройства не найден");
  }
  DeviceGrant& g = it->second;
  const auto now = Clock::now();
  if (g.expires <= now) fail(400, "expired_token", "Срок кода устройства истёк");
  if (g.denied) fail(400, "access_denied", "Вход отклонён");
  // Polls must keep the interval; allow a little jitter of the client's clock.
  const bool too_soon = g.last_poll + g.interval > now + std::chrono::milliseconds(500);
  // Updated even when the poll came too soon, so the next interval counts from this attempt. With
  // an interval of 5 s, a poll after 4.6 s passes (5 is not above 5.1) and one after 4.4 s is too
  // soon (5 is above 4.9).
  g.last_poll = now;
  if (too_soon)
    fail(400, "slow_down", "Слишком частые запросы", {{"retry_after_s", g.interval.count()}});
  if (g.user_id.empty()) fail(400, "authorization_pending", "Вход ещё не подтверждён");
  g.used = true;
  return tokens_for(m, check_user(m, g.user_id));
}

// Exchanges the code made by authorize for tokens. The redirect address must be the same text as
// before, and the verifier must hash to the stored challenge.
Response authorization_grant(Model& m, const json& body) {
  const auto it = m.auth_codes.find(require_text(body, "code"));
  if (it == m.auth_codes.end() || it->second.used || it->second.expires <= Clock::now()) {
    fail(400, "invalid_grant", "Код авторизации недействителен");
  }
  AuthCode& code = it->second;
  // Spent before the remaining checks, so a wrong redirect_uri or verifier uses the code up and
  // the client has to authorise again.
  code.used = true;
  if (require_text(body, "redirect_uri") != code.redirect_uri) {
    fail(400, "invalid_grant", "redirect_uri не совпадает");
  }
  const std::string verifier = require_text(body, "code_verifier");
  // The S256 method of PKCE: the challenge is the base64url form of the verifier's SHA-256 digest.
  // authorize accepts no other method.
  if (base64url(sha256_bytes(verifier)) != code.challenge)
    fail(400, "invalid_grant", "code_verifier не совпадает");
  return tokens_for(m, check_user(m, code.user_id));
}

// Swaps both tokens of a session for new ones. The old refresh token moves from refresh_index to
// spent_refresh, which is how a second use of it is noticed. The session keeps its id, and
// refresh_expires is not extended here.
Response refresh_grant(Model& m, const json& body) {
  const std::string token = require_text(body, "refresh_token");
  // Has to run before the refresh_index lookup: a spent token is no longer there and would get the
  // plain unauthorized answer, leaving the session alive.
  if (const auto spent = m.spent_refresh.find(token); spent != m.spent_refresh.end()) {
    // A refresh token used twice: someone else holds a copy, end the whole session.
    if (const auto s = m.sessions.find(spent->second); s != m.sessions.end()) {
      m.drop_session(s->second);
    }
    fail(401, "refresh_reused", "Токен обновления уже использован", {{"action", "relogin"}});
  }
  const auto it = m.refresh_index.find(token);
  if (it == m.refresh_index.end()) {
    fail(401, "unauthorized", "Сеанс завершён", {{"action", "relogin"}});
  }
  Session& s = m.sessions.at(it->second);
  if (s.refresh_expires <= Clock::now()) {
    fail(401, "unauthorized", "Срок сеанса истёк", {{"action", "relogin"}});
  }
  // A session without a registered device finds nothing here and passes.
  if (const auto d = m.devices.find(s.device_id);
      d != m.devices.end() && d->second.status == "revoked") {
    fail(401, "device_revoked", "Доступ с этого устройства отозван", {{"action", "relogin"}});
  }
  check_user(m, s.user_id);
  // The old tokens serve as keys for these three lines, so they must run before the new values are
  // assigned. Otherwise the old access token would stay valid in the index.
  m.refresh_index.erase(s.refresh_token);
  m.access_index.erase(s.access_token);
  m.spent_refresh[s.refresh_token] = s.id;
  s.access_token = "at_" + random_token(24);
  s.refresh_token = "rt_" + random_token(24);
  s.access_expires = Clock::now() + m.access_ttl;
  m.access_index[s.access_token] = s.id;
  m.refresh_index[s.refresh_token] = s.id;
  return json_answer(200, m.token_answer(s));
}

// Checks the client first and then picks the grant by name. The route runs without a session,
// since this is where sessions come from.
Response token(Ctx& c) {
  const json body = c.body();
  if (!body.is_object()) fail(400, "invalid_request", "Нужен объект JSON");
  const std::string client = text_of(body, "client_id");
  if (client != kClientId) fail(401, "invalid_client", "Неизвестный клиент");
  const std::string grant = text_of(body, "grant_type");
  if (grant == "password") return password_grant(c.m, body);
  if (grant == "mfa") return mfa_grant(c.m, body);
  if (grant == "pair_code") return pair_grant(c.m, body);
  if (grant == "device_code") return device_grant(c.m, body);
  if (grant == "authorization_code") return authorization_grant(c.m, body);
  if (grant == "refresh_token") return refresh_grant(c.m, body);
  fail(400, "unsupported_grant_type", "Неизвестный grant_type");
}

// Starts a sign-in on a device without a browser. The device polls with the long device_code while
// the user types the short user_code elsewhere; user_id stays empty until the sign-in is
// confirmed.
Response device_start(Ctx& c) {
  const json body = c.body();
  if (text_of(body, "client_id") != kClientId) fail(401, "invalid_client", "Неизвестный клиент");
  DeviceGrant g;
  g.device_code = "dc_" + random_token(24);
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  const std::string raw = random_token(8);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) g.user_code += '-';
    // The cast keeps the index from going negative, and 20 is the number of letters, so the two
    // must change together. A raw 'a' is 97, 97 % 20 is 17, which picks W. The dash before the
    // fifth letter gives the form XXXX-XXXX.
    g.user_code += kLetters[static_cast<unsigned char>(raw[i]) % 20];
  }
  g.device_name = text_of(body, "device_name");
  g.interval = c.m.device_interval;
  g.expires = Clock::now() + c.m.device_expires;
  // Counts the start as a poll, so the first real one must also wait for the interval.
  g.last_poll = Clock::now();
  // Has to be built before g is moved into the map below.
  const json answer = {
      {"device_code", g.device_code},
      {"user_code", g.user_code},
      {"verification_uri", c.m.base_url + "/device"},
      {"verification_uri_complete", c.m.base_url + "/device?user_code=" + g.user_code},
      {"expires_in", c.m.device_expires.count()},
      {"interval", c.m.device_interval.count()}};
  c.m.device_grants.emplace(g.device_code, std::move(g));
  return json_answer(200, answer);
}

// The browser sign-in page signs the configured user in at once and sends the
// browser back to the redirect address, as a real page does after the login form.
Response authorize(Ctx& c) {
  const auto redirect = c.req.param("redirect_uri");
  const auto challenge = c.req.param("code_challenge");
  // A missing parameter is an empty optional, which never equals a string, so absence and a wrong
  // value fail alike.
  if (c.req.param("client_id") != std::string(kClientId) || !redirect || redirect->empty() ||
      !challenge || c.req.param("code_challenge_method") != std::string("S256")) {
    fail(400, "invalid_request", "Неполный запрос авторизации");
  }
  const std::string state = c.req.param("state").value_or("");
  std::string location = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&");
  User* user = c.m.browser_user.empty() ? nullptr : c.m.user_by_login(c.m.browser_user);
  // The first user stands in only when no browser user is configured. A configured login that
  // matches nobody leads to access_denied instead.
  if (!user && c.m.browser_user.empty() && !c.m.users.empty()) user = &c.m.users.begin()->second;
  if (!user) {
    location += "error=access_denied";
  } else {
    const std::string code = "ac_" + random_token(24);
    // Keeps the challenge and redirect address for authorization_grant to compare; the code lasts
    // five minutes.
    c.m.auth_codes[code] =
        AuthCode{user->id, *challenge, *redirect, Clock::now() + std::chrono::minutes(5)};
    location += "code=" + form_encode(code);
  }
  location += "&state=" + form_encode(state);
  Response r;
  r.status = 302;
  r.headers.emplace_back("Location", location);
  return r;
}

// Dereferences the session, so its route must stay an authorised one.
Response sign_out(Ctx& c) {
  c.m.drop_session(*c.session);
  return no_content();
}

}  // namespace

void add_auth_routes(Routes& routes) {
  routes.add(
      "GET server-info",
      [](Ctx& c) { return json_answer(200, server_info(c.m, c.req.param("tenant"))); }, false);
  routes.add("POST auth/token", token, false);
  routes.add("POST auth/device", device_start, false);
  routes.add("GET auth/authorize", authorize, false);
  routes.add("DELETE auth/session", sign_out);
}

}  // namespace sk::fake
