/*
 * Obtains a refresh token for an account by one of two OAuth sign-ins. For a device,
 * RequestDeviceCode fetches a code to show the user, and PollDeviceCode repeats the token request
 * until the provider grants or refuses. For a browser, a TCodeSignIn listens on a loopback port
 * and builds the authorization address, Await takes the answer from the redirect or from a pasted
 * line, and Exchange trades the code for the token. The verifier, state and redirect address made
 * in the constructor tie those three steps together, so they must run on the same object. Both
 * sign-ins end in Answer and RefreshTokenOf, and failures are raised as exceptions.
 */
#include "service/oauth/u_SignInGrant.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service/oauth/u_OAuth.h"

namespace kestrin {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr char kDeviceGrant[] = "urn:ietf:params:oauth:grant-type:device_code";
// How often a wait looks at the stop request: Ctrl+C ends it within this.
constexpr std::chrono::milliseconds kStopCheck{100};
// The longest request the loopback port reads (a browser's GET with its headers), and how long
// one connection may take to send it: a port scanner or a stuck client holds the wait no longer.
// The connections are read side by side, each for at most kRedirectRequestWait; past
// kMaxRedirectConnections at a time a new one is closed at once (the pasted address still works).
constexpr std::size_t kMaxRedirectRequest = 16 * 1024;
constexpr std::chrono::seconds kRedirectRequestWait{2};
constexpr std::size_t kMaxRedirectConnections = 16;
// The longest interval or code lifetime taken from a provider: a day, far beyond any sign-in's
// wait.
constexpr long long kMaxDeviceSeconds = 24 * 60 * 60;
// The longest pasted line: an authorization response's address is well under this.
constexpr std::size_t kMaxPastedLine = 16 * 1024;

// Base64 in the URL alphabet and without padding. For 32 bytes the buffer gets 4 * 11 + 1 = 45
// characters; 44 are text, one of them '=', which leaves 43.
std::string Base64Url(const unsigned char* bytes, std::size_t size) {
  // The extra character is for the terminating NUL that EVP_EncodeBlock writes after the text;
  // resize then cuts it off.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// `bytes` counts the randomness, not the length of the text: 16 bytes give 22 characters. A failed
// generator raises rather than leaving a predictable value.
std::string RandomText(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1)
    throw EOAuthError("The system's random source failed; no sign-in was started");
  return Base64Url(random.data(), random.size());
}

// The S256 challenge hashes the verifier's characters as they will be sent later, not the random
// bytes they were encoded from; the provider repeats the same hash on the text it gets.
std::string Challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Url(digest, sizeof digest);
}

std::string Escaped(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw EOAuthError("Could not make the sign-in's address");
  std::string value(escaped);
  curl_free(escaped);
  return value;
}

// Undoes form encoding; a text that cannot be decoded gives an empty one.
std::string Unescaped(std::string text) {
  // Plus signs must turn into spaces before the percent codes are decoded, or an encoded plus
  // would be lost too: "a+b%2Bc" becomes "a b+c".
  for (char& c : text)
    if (c == '+') c = ' ';
  int length = 0;
  char* plain = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (!plain) return {};
  // The length comes from libcurl, so a decoded %00 does not cut the value short.
  std::string value(plain, static_cast<std::size_t>(length));
  curl_free(plain);
  return value;
}

// The fields of a query ("a=1&b=2"), unescaped.
std::vector<std::pair<std::string, std::string>> QueryFields(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at <= query.size()) {
    // The query is split before anything is unescaped, so an encoded '&' or '=' inside a value
    // does not start a new field.
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string field = query.substr(at, end - at);
    const std::size_t equals = field.find('=');
    // Empty pieces are skipped, and a piece without '=' is a name with an empty value: "a=1&&b"
    // gives a with "1" and b with "".
    if (!field.empty())
      fields.emplace_back(Unescaped(field.substr(0, equals)),
                          equals == std::string::npos ? "" : Unescaped(field.substr(equals + 1)));
    at = end + 1;
  }
  return fields;
}

// The first of several fields with the same name wins; a missing field and an empty one look alike
// to the caller.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields,
                  const char* name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return {};
}

// A value of another type counts as missing, so a malformed answer leads to the caller's own check
// instead of a JSON exception.
std::string StringOf(const json& document, const char* key) {
  const auto found = document.find(key);
  return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Seconds as the provider wrote them (a number, or a number in a string), within 0 and
// kMaxDeviceSeconds before they meet the clock: an interval or lifetime of 1e13 seconds would
// overflow it, and the polls would follow each other without a pause.
long long SecondsOf(const json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end()) return 0;
  long long seconds = 0;
  if (found->is_number_unsigned()) {
    const unsigned long long value = found->get<unsigned long long>();
    // Capped while still unsigned: a number above the signed range could turn negative in the
    // cast, and the clamp below would then make it 0 instead of a day.
    seconds = value > kMaxDeviceSeconds ? kMaxDeviceSeconds : static_cast<long long>(value);
  } else if (found->is_number_integer()) {
    seconds = found->get<long long>();
  } else if (found->is_string()) {
    // strtoll gives 0 for a text that does not start with a number and saturates on one too large,
    // so the clamp brings both into range.
    seconds = std::strtoll(found->get<std::string>().c_str(), nullptr, 10);
  }
  return std::clamp(seconds, 0LL, kMaxDeviceSeconds);
}

// Does nothing when the caller gave no stop flag; otherwise the exception unwinds whichever wait
// or loop called it.
void CheckStop(const TSignInClient& client) {
  if (client.StopRequest && client.StopRequest->load())
    throw EStopped("The sign-in of " + client.Login + " was cancelled");
}

// Waits until `until`, looking at the stop request.
void SleepUntil(const TSignInClient& client, Clock::time_point until) {
  while (Clock::now() < until) {
    CheckStop(client);
    // The last nap is cut to the time left. Should `until` pass after the loop's test, the
    // duration is negative and sleep_for returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopCheck, until - Clock::now()));
  }
}

// The sentence for a provider's refusal of a grant.
[[noreturn]] void Refuse(const TSignInClient& client, const std::string& host,
                         const std::string& error, const std::string& description) {
  // Both texts have been through ProviderSentence in the callers, so they can be put into a
  // message as they are.
  const std::string said = description.empty() ? "" : " (" + description + ")";
  if (error == "access_denied")
    throw ESignInRefused("The sign-in of " + client.Login + " was refused at " + host + said +
                         ": nothing was stored");
  if (error == "expired_token")
    throw ESignInRefused("The code expired before the sign-in of " + client.Login +
                         " was completed: run the sign-in again");
  if (error == "invalid_client" || error == "unauthorized_client")
    throw ESignInRefused(host + " refused the client id " + client.ClientId + said +
                         ": check the application's registration");
  throw ESignInRefused(host + " refused the sign-in of " + client.Login + ": " + error + said);
}

// The JSON object of an answer; its error refused as above.
json Answer(const TSignInClient& client, const TFormAnswer& answer,
            const std::vector<std::string>& secrets) {
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which fails
  // each is_object test below.
  json document = json::parse(answer.Body, nullptr, false);
  // The error is looked at before the status, because a refusal usually comes with status 400 and
  // its JSON says more than "HTTP 400" would.
  if (document.is_object() && document.contains("error") && document["error"].is_string())
    Refuse(client, answer.Host, ProviderSentence(document["error"].get<std::string>(), secrets),
           ProviderSentence(StringOf(document, "error_description"), secrets));
  if (answer.Status != 200)
    throw ESignInRefused(answer.Host + " refused the sign-in of " + client.Login + ": HTTP " +
                         std::to_string(answer.Status));
  if (!document.is_object())
    throw ESignInRefused(answer.Host + " answered the sign-in of " + client.Login +
                         " with no JSON object");
  return document;
}

// A grant without a refresh token is a failure even with status 200, since the refresh token is
// the one thing both sign-ins return.
std::string RefreshTokenOf(const TSignInClient& client, const TFormAnswer& answer,
                           const json& document) {
  const std::string refresh = StringOf(document, "refresh_token");
  if (refresh.empty())
    throw ESignInRefused(answer.Host + " gave no refresh token for " + client.Login +
                         ": the scopes must allow one (offline_access)");
  return refresh;
}

// A public client leaves the field out altogether instead of sending an empty secret.
void AddSecret(const TSignInClient& client, TFormFields& fields) {
  if (!client.ClientSecret.empty()) fields.emplace_back("client_secret", client.ClientSecret);
}

// Best effort: a browser that has gone away, or a non-blocking socket that takes no more bytes,
// ends the writing silently. The page is a courtesy, and the sign-in goes on without it.
// MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE.
void WriteAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t wrote = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

// `text` goes into the page unescaped, so pass fixed sentences, never anything from the request or
// the provider. Content-Length counts the bytes of the whole body, markup included.
void AnswerBrowser(int fd, int status, const std::string& text) {
  const std::string body = "<!DOCTYPE html><html><body><p>" + text + "</p></body></html>\n";
  WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                   "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Takes a full address, a request's target or a bare query: "/?code=a&state=b#x" and
// "code=a&state=b" both give "code=a&state=b". A target without '?' comes back whole and later
// fails the state check.
std::string QueryOfAddress(const std::string& address) {
  std::string text = address;
  if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
  const std::size_t question = text.find('?');
  return question == std::string::npos ? text : text.substr(question + 1);
}

}  // namespace

TDeviceCode RequestDeviceCode(const TSignInClient& client, const std::string& device_url) {
  TFormFields fields{{"client_id", client.ClientId}, {"scope", client.Scopes}};
  AddSecret(client, fields);
  const TFormAnswer answer =
      PostForm(device_url, fields, client.Login, client.Timeout, client.StopRequest);
  const json document = Answer(client, answer, {client.ClientSecret});
  TDeviceCode code;
  code.DeviceCode = StringOf(document, "device_code");
  code.UserCode = StringOf(document, "user_code");
  code.VerificationUri = StringOf(document, "verification_uri");
  code.VerificationUriComplete = StringOf(document, "verification_uri_complete");
  code.ExpiresIn = std::chrono::seconds(SecondsOf(document, "expires_in"));
  const long long interval = SecondsOf(document, "interval");
  // A missing, zero or unreadable interval falls back to the default, as polling with 0 would send
  // requests without a pause.
  code.Interval = interval > 0 ? std::chrono::seconds(interval) : kDefaultPollInterval;
  // All four are needed: the user must see the code and the address, and PollDeviceCode needs the
  // device code and some time to poll in.
  if (code.DeviceCode.empty() || code.UserCode.empty() || code.VerificationUri.empty() ||
      code.ExpiresIn.count() <= 0)
    throw ESignInRefused(answer.Host + " answered the device authorization for " + client.Login +
                         " without a device code, a user code, an address or a lifetime");
  return code;
}

std::string PollDeviceCode(const TSignInClient& client, const TDeviceCode& code,
                           Clock::time_point deadline) {
  // The earlier of the caller's deadline and the code's lifetime, counted from this call, ends the
  // polling.
  deadline = std::min(deadline, Clock::now() + code.ExpiresIn);
  std::chrono::seconds interval = code.Interval;
  TFormFields fields{{"grant_type", kDeviceGrant},
                     {"device_code", code.DeviceCode},
                     {"client_id", client.ClientId}};
  AddSecret(client, fields);
  for (;;) {
    // The interval is waited before the first poll too. When the next poll would fall past the
    // deadline the wait is given up at once: with a lifetime of 12 seconds and an interval of 5,
    // polls start at about 5 and 10, and 15 is refused without sleeping.
    const Clock::time_point next = Clock::now() + interval;
    if (next > deadline)
      throw ESignInRefused("No sign-in of " + client.Login +
                           " came before the code expired: run the sign-in again");
    SleepUntil(client, next);
    const TFormAnswer answer =
        PostForm(client.TokenUrl, fields, client.Login, client.Timeout, client.StopRequest);
    const json document = json::parse(answer.Body, nullptr, false);
    // These two errors mean "ask again" and must be picked out before Answer, which would raise
    // them as refusals. A request that fails altogether raises from PostForm and ends the polling.
    const std::string error = document.is_object() ? StringOf(document, "error") : std::string();
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval holds for all later polls, not just the next one.
      interval += kSlowDownStep;
      continue;
    }
    // Whatever is left is final: Answer raises on an error, a bad status or a body that is no
    // object, and otherwise the grant is read.
    const json granted = Answer(client, answer, {client.ClientSecret, code.DeviceCode});
    return RefreshTokenOf(client, answer, granted);
  }
}

// Listens before the address is built, because the redirect address must name the port. 32 random
// bytes give a verifier of 43 characters, the shortest PKCE allows.
TCodeSignIn::TCodeSignIn(TSignInClient client)
    : FClient(std::move(client)),
      FVerifier(RandomText(32)),
      FState(RandomText(16)),
      FListener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to loopback, so other machines cannot connect. The port stays 0, which lets the system
  // choose a free one; getsockname then reads back which it was.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!FListener ||
      bind(FListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(FListener.get(), static_cast<int>(kMaxRedirectConnections)) != 0 ||
      getsockname(FListener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw EOAuthError("Could not listen on 127.0.0.1 for the sign-in's redirect");
  FRedirectUri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // The provider's address may already carry a query, in which case the fields are joined with
  // '&'. The challenge travels here, while the verifier itself stays in the object until Exchange.
  FAuthorizationUrl =
      FClient.AuthorizeUrl + (FClient.AuthorizeUrl.find('?') == std::string::npos ? "?" : "&") +
      "response_type=code&client_id=" + Escaped(FClient.ClientId) +
      "&redirect_uri=" + Escaped(FRedirectUri) + "&scope=" + Escaped(FClient.Scopes) +
      "&state=" + Escaped(FState) + "&code_challenge=" + Escaped(Challenge(FVerifier)) +
      "&code_challenge_method=S256";
}

// Returns the code, or an empty text when the wait should go on; an error from the provider is
// raised.
std::string TCodeSignIn::CodeOf(const std::string& query, const TSignInNote& note) const {
  const auto fields = QueryFields(query);
  // The state is compared before the error is read, so an address from another sign-in can neither
  // supply a code nor end this one with its error.
  if (Field(fields, "state") != FState) {
    note("That address is not this sign-in's (its state differs); still waiting.");
    return {};
  }
  if (const std::string error = Field(fields, "error"); !error.empty())
    Refuse(FClient, "the provider", ProviderSentence(error, {}),
           ProviderSentence(Field(fields, "error_description"), {}));
  const std::string code = Field(fields, "code");
  if (code.empty()) note("That address holds no code; still waiting.");
  return code;
}

// Gives back the query when it carries this sign-in's state, and an empty text otherwise. The
// state is checked here to choose the browser's page; CodeOf checks it again because pasted
// addresses reach it without passing here.
std::string TCodeSignIn::AnswerRedirect(int connection, const std::string& request) const {
  // "GET /?code=...&state=... HTTP/1.1"
  const std::size_t space = request.find(' ');
  // With no first space, space + 1 wraps to 0 and this search finds none either, so the single
  // test below covers both cases.
  const std::size_t end = request.find(' ', space + 1);
  if (space == std::string::npos || end == std::string::npos) return {};
  const std::string query = QueryOfAddress(request.substr(space + 1, end - space - 1));
  const bool ours = Field(QueryFields(query), "state") == FState;
  AnswerBrowser(connection, ours ? 200 : 400,
                ours ? "Kestrin has the sign-in's answer. You may close this window."
                     : "This is not the answer Kestrin waits for.");
  return ours ? query : std::string();
}

// Over the limit the connection is still accepted and then dropped with its local owner; left in
// the queue, it would keep the listener ready and Await spinning.
void TCodeSignIn::Accept() {
  UniqueFd connection(accept4(FListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection || FConnections.size() >= kMaxRedirectConnections) return;
  FConnections.push_back({std::move(connection), {}, Clock::now() + kRedirectRequestWait});
}

// Makes one non-blocking read, so a slow client cannot hold up the others. An empty result means
// that more is to come or that the connection is done; a reset Fd marks the latter, and Await
// removes it in its next round.
std::string TCodeSignIn::ReadConnection(TConnection& connection) {
  char buffer[2048];
  const ssize_t got = recv(connection.Fd.get(), buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return {};
  if (got <= 0) {
    connection.Fd.reset();
    return {};
  }
  connection.Request.append(buffer, static_cast<std::size_t>(got));
  // The request line is all that is needed, so the headers are not waited for. A request that
  // reaches the limit without a line end is judged as it stands.
  if (connection.Request.find("\r\n") == std::string::npos &&
      connection.Request.size() < kMaxRedirectRequest)
    return {};
  const std::string query = AnswerRedirect(connection.Fd.get(), connection.Request);
  connection.Fd.reset();
  return query;
}

// Returns the authorization code. A negative input_fd means that nothing can be pasted and the
// redirect alone is awaited.
std::string TCodeSignIn::Await(int input_fd, Clock::time_point deadline, const TSignInNote& note) {
  bool input_open = input_fd >= 0;
  for (;;) {
    CheckStop(FClient);
    if (Clock::now() >= deadline)
      throw ESignInRefused("No sign-in of " + FClient.Login +
                           " came back in time: run the sign-in again");
    // Finished and overdue connections go before the poll list is built, so that list and
    // FConnections keep the same order.
    std::erase_if(FConnections, [now = Clock::now()](const TConnection& connection) {
      return !connection.Fd || connection.Until <= now;
    });
    // Slot 0 is the listener, slot 1 the input, and connection i sits in slot i + 2. poll ignores
    // a negative descriptor, so closed input keeps its slot without shifting the others.
    std::vector<pollfd> ready{{FListener.get(), POLLIN, 0},
                              {input_open ? input_fd : -1, POLLIN, 0}};
    for (const TConnection& connection : FConnections)
      ready.push_back({connection.Fd.get(), POLLIN, 0});
    // A quiet interval and a poll interrupted by a signal are treated alike: back to the stop and
    // deadline checks.
    if (poll(ready.data(), ready.size(), static_cast<int>(kStopCheck.count())) <= 0) continue;
    std::string query;
    // Stops at the first query found; connections not yet read stay readable and are reported
    // again in the next round.
    for (std::size_t i = 0; i < FConnections.size() && query.empty(); ++i)
      if (ready[i + 2].revents & (POLLIN | POLLHUP | POLLERR))
        query = ReadConnection(FConnections[i]);
    // Accept appends to FConnections, so it must come after the loop above, which relies on the
    // slots matching.
    if (query.empty() && (ready[0].revents & POLLIN)) Accept();
    if (query.empty() && (ready[1].revents & (POLLIN | POLLHUP))) {
      char buffer[1024];
      const ssize_t got = read(input_fd, buffer, sizeof buffer);
      if (got <= 0) {
        // End of input or a read error stops the pasting but not the sign-in, which may still come
        // through the browser.
        input_open = false;
        continue;
      }
      FInput.append(buffer, static_cast<std::size_t>(got));
      const std::size_t line_end = FInput.find('\n');
      // A line may arrive in pieces, so an unfinished one stays in FInput for later rounds unless
      // it has grown past the limit.
      if (line_end == std::string::npos) {
        if (FInput.size() > kMaxPastedLine) FInput.clear();
        continue;
      }
      std::string line = FInput.substr(0, line_end);
      FInput.erase(0, line_end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty()) continue;
      query = QueryOfAddress(line);
    }
    if (query.empty()) continue;
    // An empty code means that CodeOf has told the user why, and the wait goes on until the
    // deadline.
    if (std::string code = CodeOf(query, note); !code.empty()) return code;
  }
}

// The redirect address must be the very one sent in the authorization address, and the verifier
// the one its challenge was made from, or the provider refuses the code.
std::string TCodeSignIn::Exchange(const std::string& code) {
  TFormFields fields{{"grant_type", "authorization_code"},
                     {"code", code},
                     {"redirect_uri", FRedirectUri},
                     {"client_id", FClient.ClientId},
                     {"code_verifier", FVerifier}};
  AddSecret(FClient, fields);
  const TFormAnswer answer =
      PostForm(FClient.TokenUrl, fields, FClient.Login, FClient.Timeout, FClient.StopRequest);
  // The code and the verifier are listed as secrets too, so an error text that echoes them is
  // cleaned before it is shown.
  const json document = Answer(FClient, answer, {FClient.ClientSecret, code, FVerifier});
  return RefreshTokenOf(FClient, answer, document);
}

}  // namespace kestrin
