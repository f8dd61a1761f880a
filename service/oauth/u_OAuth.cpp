#include "service/oauth/u_OAuth.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "service/net/line_connection.h"
#include "service/net/net_errors.h"

namespace kestrin {

namespace {

using json = nlohmann::json;

// The most of a provider's error description a text keeps: enough for any provider's sentence,
// short enough for an activity record.
constexpr std::size_t kMaxDescriptionBytes = 300;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TCurl = std::unique_ptr<CURL, CurlFree>;
using TCurlText = std::unique_ptr<char, CurlTextFree>;

// libcurl's global set-up, once per process, before the first request of any thread.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The token endpoint's host, after checking that the URL is an https URL; raises EOAuthError
// before anything is sent otherwise.
std::string HttpsHost(const std::string& endpoint, const std::string& login) {
  const std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK)
    throw EOAuthError("The token endpoint for " + login + " is not a valid URL");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  const TCurlText scheme_text(scheme);
  curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  const TCurlText host_text(host);
  const std::string name = host ? host : "";
  if (!scheme || std::string(scheme) != "https")
    throw EOAuthError("The token endpoint for " + login + " is not an https URL (" +
                      (scheme ? std::string(scheme) : std::string()) + "://" + name + ")");
  return name;
}

// A text from the provider made fit for a record: control characters dropped, cut short, and
// the request's secrets taken out should the provider have echoed one.
std::string ProviderText(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "...");
  }
  std::string clean;
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  if (clean.size() > kMaxDescriptionBytes) clean = clean.substr(0, kMaxDescriptionBytes) + "...";
  return clean;
}

// The form's fields, each value escaped.
std::string FormText(CURL* curl, const TFormFields& fields, const std::string& login) {
  std::string form;
  for (const auto& [name, value] : fields) {
    const TCurlText escaped(curl_easy_escape(curl, value.data(), static_cast<int>(value.size())));
    if (!escaped) throw EOAuthError("Could not make the request for an access token for " + login);
    form += (form.empty() ? "" : "&") + name + "=" + escaped.get();
  }
  return form;
}

// The answer's body, up to kMaxTokenAnswerBytes; over that the transfer is ended.
struct TAnswer {
  std::string Body;
  bool TooLong = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<TAnswer*>(user);
  const std::size_t bytes = size * count;
  if (answer->Body.size() + bytes > kMaxTokenAnswerBytes) {
    answer->TooLong = true;
    return 0;
  }
  answer->Body.append(data, bytes);
  return bytes;
}

// Ends the transfer once the calling thread was asked to stop; libcurl asks about once a second
// while it waits.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  return stop->load() ? 1 : 0;
}

template <class TValue>
void SetOption(CURL* curl, CURLoption option, TValue value, const std::string& login) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK)
    throw EOAuthError("Could not set up the request for an access token for " + login);
}

// Which authorities a certificate was checked against, and how another is added: a headless
// machine's administrator meets this with a provider behind an inspecting proxy or a private
// authority. `curl` tells the bundle it used when SSL_CERT_FILE named none.
std::string AuthoritiesText(CURL* curl) {
  const char* file = std::getenv("SSL_CERT_FILE");
  std::string used;
  if (file && *file) {
    used = std::string("the authorities in ") + file + " (SSL_CERT_FILE)";
  } else {
    char* bundle = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle);
    used = std::string("the system's authorities (") +
           (bundle ? bundle : X509_get_default_cert_file()) + ")";
  }
  return " (the certificate was checked against " + used +
         "; to trust another, name a PEM file with it and the system's in SSL_CERT_FILE, for the "
         "service in a drop-in of its unit, systemctl edit kestrin: [Service] "
         "Environment=SSL_CERT_FILE=/etc/kestrin/authorities.pem)";
}

// Seconds as the provider wrote them (a number, or a number in a string as some providers
// send), within 0 and kMaxTokenLifetime before they meet the clock: a lifetime of 1e10 seconds
// would overflow it. A fraction of a second is dropped; anything else is 0.
std::chrono::seconds Lifetime(const json& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0') seconds = number;
  }
  if (!(seconds > 0)) return std::chrono::seconds(0);
  if (seconds >= static_cast<double>(kMaxTokenLifetime.count())) return kMaxTokenLifetime;
  return std::chrono::seconds(static_cast<long long>(seconds));
}

bool IsBearer(const std::string& type) {
  static constexpr char kBearer[] = "bearer";
  if (type.size() != sizeof kBearer - 1) return false;
  for (std::size_t i = 0; i < type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != kBearer[i]) return false;
  return true;
}

// The grant in a 200 answer's JSON object; raises EOAuthError when it holds none.
TTokenGrant ReadGrant(const json& document, const TTokenRequest& request, const std::string& host,
                      std::chrono::steady_clock::time_point asked) {
  const std::string from = host + " answered the request for an access token for " + request.Login;
  const auto access = document.find("access_token");
  if (access == document.end() || !access->is_string() || access->get<std::string>().empty())
    throw EOAuthError(from + " without an access token");
  const auto type = document.find("token_type");
  if (type != document.end() && !(type->is_string() && IsBearer(type->get<std::string>())))
    throw EOAuthError(from + " with a token of another type than Bearer");
  TTokenGrant grant;
  grant.AccessToken = access->get<std::string>();
  // The lifetime counts from before the request went out, so the token is never held longer.
  const auto lifetime = document.find("expires_in");
  grant.ExpiresAt =
      asked + (lifetime == document.end() ? std::chrono::seconds(0) : Lifetime(*lifetime));
  const auto refresh = document.find("refresh_token");
  if (refresh != document.end() && refresh->is_string() &&
      refresh->get<std::string>() != request.RefreshToken)
    grant.RefreshToken = refresh->get<std::string>();
  return grant;
}

// The provider's refusal in an answer's {error, error_description}.
[[noreturn]] void RaiseRefusal(const json& document, const TTokenRequest& request,
                               const std::string& host) {
  const std::vector<std::string> secrets{request.RefreshToken, request.ClientSecret};
  const std::string error = ProviderText(document["error"].get<std::string>(), secrets);
  const auto found = document.find("error_description");
  const std::string description = found != document.end() && found->is_string()
                                      ? ProviderText(found->get<std::string>(), secrets)
                                      : "";
  if (error == "invalid_grant")
    throw EOAuthError("The sign-in of " + request.Login + " is no longer valid (" +
                          (description.empty() ? error : description) +
                          "): sign in again in the account's dialog",
                      true);
  throw EOAuthError(host + " refused an access token for " + request.Login + ": " + error +
                    (description.empty() ? "" : " (" + description + ")"));
}

}  // namespace

TFormAnswer PostForm(const std::string& endpoint, const TFormFields& fields,
                     const std::string& login, int32_t timeout_seconds,
                     const std::atomic<bool>* stop) {
  InitCurl();
  TFormAnswer result;
  result.Host = HttpsHost(endpoint, login);
  const TCurl curl(curl_easy_init());
  if (!curl) throw EOAuthError("Could not start the request for an access token for " + login);
  CURL* c = curl.get();
  const std::string form = FormText(c, fields, login);
  const std::unique_ptr<curl_slist, CurlListFree> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  TAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  const long timeout = timeout_seconds > 0 ? timeout_seconds : kDefaultTimeout;

  SetOption(c, CURLOPT_URL, endpoint.c_str(), login);
  SetOption(c, CURLOPT_PROTOCOLS_STR, "https", login);
  SetOption(c, CURLOPT_REDIR_PROTOCOLS_STR, "https", login);
  SetOption(c, CURLOPT_FOLLOWLOCATION, 0L, login);
  SetOption(c, CURLOPT_SSL_VERIFYPEER, 1L, login);
  SetOption(c, CURLOPT_SSL_VERIFYHOST, 2L, login);
  SetOption(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), login);
  if (const char* authorities = std::getenv("SSL_CERT_FILE"); authorities && *authorities)
    SetOption(c, CURLOPT_CAINFO, authorities, login);
  SetOption(c, CURLOPT_TIMEOUT, timeout, login);
  SetOption(c, CURLOPT_NOSIGNAL, 1L, login);
  SetOption(c, CURLOPT_HTTPHEADER, headers.get(), login);
  SetOption(c, CURLOPT_POSTFIELDS, form.c_str(), login);
  SetOption(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()), login);
  SetOption(c, CURLOPT_WRITEFUNCTION, &Collect, login);
  SetOption(c, CURLOPT_WRITEDATA, &answer, login);
  SetOption(c, CURLOPT_ERRORBUFFER, error, login);
  if (stop) {
    SetOption(c, CURLOPT_XFERINFOFUNCTION, &CheckStop, login);
    SetOption(c, CURLOPT_XFERINFODATA, stop, login);
    SetOption(c, CURLOPT_NOPROGRESS, 0L, login);
  }

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_ABORTED_BY_CALLBACK)
    throw EStopped("The request for an access token for " + login + " was given up for a stop");
  if (answer.TooLong)
    throw EOAuthError(result.Host + " answered the request for an access token for " + login +
                      " with more than " + std::to_string(kMaxTokenAnswerBytes) + " bytes");
  if (code != CURLE_OK)
    throw EOAuthError("Could not get an access token for " + login + " from " + result.Host + ": " +
                      (error[0] ? std::string(error) : std::string(curl_easy_strerror(code))) +
                      (code == CURLE_PEER_FAILED_VERIFICATION ? AuthoritiesText(c) : ""));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.Status);
  result.Body = std::move(answer.Body);
  return result;
}

TTokenGrant RefreshAccessToken(const TTokenRequest& request) {
  TFormFields fields{{"grant_type", "refresh_token"},
                     {"refresh_token", request.RefreshToken},
                     {"client_id", request.ClientId}};
  if (!request.ClientSecret.empty()) fields.emplace_back("client_secret", request.ClientSecret);
  if (!request.Scopes.empty()) fields.emplace_back("scope", request.Scopes);
  const auto asked = std::chrono::steady_clock::now();
  const TFormAnswer answer =
      PostForm(request.TokenUrl, fields, request.Login, request.Timeout, request.StopRequest);
  const std::string& host = answer.Host;
  const json document = json::parse(answer.Body, nullptr, false);
  if (document.is_object() && document.contains("error") && document["error"].is_string())
    RaiseRefusal(document, request, host);
  if (answer.Status != 200)
    throw EOAuthError(host + " refused an access token for " + request.Login + ": HTTP " +
                      std::to_string(answer.Status));
  if (!document.is_object())
    throw EOAuthError(host + " answered the request for an access token for " + request.Login +
                      " with no JSON object");
  return ReadGrant(document, request, host, asked);
}

std::string EndpointHost(const std::string& url) {
  try {
    return HttpsHost(url, std::string());
  } catch (const EOAuthError&) {
    return {};
  }
}

std::string ProviderSentence(const std::string& text, const std::vector<std::string>& secrets) {
  return ProviderText(text, secrets);
}

}  // namespace kestrin
