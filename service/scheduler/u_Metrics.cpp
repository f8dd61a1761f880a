/*
 * Builds the metrics page and serves it on loopback from libmicrohttpd's own thread. A request
 * enters at Answer, which settles path and method and then asks the server object for its page;
 * that joins the mailbox list fixed at construction with a locked copy of the pass durations. The
 * mailboxes' totals are read afresh for each page, so nothing is cached between scrapes. Every
 * label value taken from the data goes through LabelValue, which keeps a quote, a line feed or a
 * broken byte in a name from spoiling the page.
 */
#include "service/scheduler/u_Metrics.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/u_Activity.h"
#include "platform/date_time.h"

namespace kestrin {

namespace {

constexpr char kMetricsPath[] = "/metrics";
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
// What a byte that is not part of valid UTF-8 becomes in a label: U+FFFD.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence that starts text[at], or 0 when none does.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  // Plain char may be signed, and 0xC2 would then compare as a negative number, below 0x80.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // Leads 0x80 to 0xC1 and 0xF5 to 0xFF fall through to 0: they are continuation bytes, overlong
  // forms or values past U+10FFFF. The narrowed second byte after 0xE0, 0xF0 and 0xF4 shuts out
  // the remaining overlong and too large forms.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead == 0xE0)
    length = 3, low = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC)
    length = 3;
  else if (lead == 0xED)
    length = 3, high = 0x9F;  // no surrogates
  else if (lead >= 0xEE && lead <= 0xEF)
    length = 3;
  else if (lead == 0xF0)
    length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    length = 4;
  else if (lead == 0xF4)
    length = 4, high = 0x8F;
  else
    return 0;
  // Must come before the reads below: for a text ending in E2 82, the length 3 exceeds the 2 bytes
  // left, so nothing past the end is read.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

std::string Number(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The labels of one mailbox's series.
std::string MailboxLabels(const TMetricsMailbox& mailbox) {
  return "mailbox=\"" + LabelValue(mailbox.Name) + "\",key=\"" + LabelValue(mailbox.Key) + "\"";
}

void Family(std::string& page, const char* name, const char* type, const char* help) {
  page += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Takes the labels already escaped and without braces; an empty string leaves the braces out.
void Sample(std::string& page, const char* name, const std::string& labels, double value) {
  page += name;
  if (!labels.empty()) page += "{" + labels + "}";
  page += " " + Number(value) + "\n";
}

void Histogram(std::string& page, const TPassDurationCounts& durations) {
  constexpr char kName[] = "kestrin_pass_duration_seconds";
  Family(page, kName, "histogram",
         "How long the mailboxes' passes took, from the login to the logout.");
  // The buckets are written as they stand, since Observe already counts a pass in every bucket it
  // fits; adding them up here would count passes twice.
  for (std::size_t i = 0; i < kPassDurationBounds.size(); ++i)
    Sample(page, "kestrin_pass_duration_seconds_bucket",
           "le=\"" + Number(kPassDurationBounds[i]) + "\"",
           static_cast<double>(durations.Buckets[i]));
  Sample(page, "kestrin_pass_duration_seconds_bucket", "le=\"+Inf\"",
         static_cast<double>(durations.Count));
  Sample(page, "kestrin_pass_duration_seconds_sum", "", durations.Sum);
  Sample(page, "kestrin_pass_duration_seconds_count", "", static_cast<double>(durations.Count));
}

// The body is copied because the caller's string may be gone before the library sends the
// response.
MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; a queued response stays alive until it has been sent.
  MHD_destroy_response(response);
  return queued;
}

// libmicrohttpd's request handler: called once a request's header has arrived (and again for
// any body, which a GET has none of).
MHD_Result Answer(void* server, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* body_size, void**) {
  // Setting the size to 0 tells the library that the body bytes were consumed; they are dropped.
  if (*body_size != 0) {
    *body_size = 0;
    return MHD_YES;
  }
  // The path is checked before the method, so a POST to another path gets 404, not 405.
  if (std::strcmp(url, kMetricsPath) != 0)
    return Respond(connection, MHD_HTTP_NOT_FOUND,
                   "Only " + std::string(kMetricsPath) + " is here.\n");
  // HEAD passes too: the library sends the same header and leaves out the body.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET is answered.\n");
  // A C library calls this function, so an exception from building the page must not travel up
  // through its frames.
  try {
    return Respond(connection, MHD_HTTP_OK, static_cast<const TMetricsServer*>(server)->Page());
  } catch (const std::exception&) {
    return MHD_NO;  // out of memory: the connection is closed
  }
}

}  // namespace

std::string LabelValue(std::string_view text) {
  std::string value;
  value.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Length(text, at);
    if (length == 0) {
      value += kReplacement;
      // Steps over one byte only, so valid text right after a bad byte is kept: the bytes 61 FF 62
      // become a, U+FFFD, b.
      ++at;
      continue;
    }
    // The first byte is enough to choose by: a longer sequence starts at 0xC2 or above and so
    // never matches a case.
    switch (text[at]) {
      case '\\':
        value += "\\\\";
        break;
      case '"':
        value += "\\\"";
        break;
      case '\n':
        value += "\\n";
        break;
      default:
        value.append(text.substr(at, length));
    }
    at += length;
  }
  return value;
}

std::string MetricsText(const std::vector<TMetricsMailbox>& mailboxes,
                        const TPassDurationCounts& durations) {
  std::vector<TActivityTotals> totals;
  // Each record is read once, before any output, so all families on a page show the same totals
  // for a mailbox. totals[i] belongs to mailboxes[i] throughout.
  totals.reserve(mailboxes.size());
  for (const TMetricsMailbox& mailbox : mailboxes)
    totals.push_back(TActivity(mailbox.Key).ReadTotals());

  std::string page;
  Family(page, "kestrin_up", "gauge", "1 while the Kestrin service runs.");
  Sample(page, "kestrin_up", "", 1);
  const struct {
    const char* name;
    const char* type;
    const char* help;
    double (*value)(const TActivityTotals&);
  } families[] = {
      {"kestrin_messages_forwarded_total", "counter",
       "Messages the mailbox's passes forwarded to its destination.",
       [](const TActivityTotals& t) { return static_cast<double>(t.SuccessCount); }},
      {"kestrin_bytes_forwarded_total", "counter", "Bytes of the messages forwarded.",
       [](const TActivityTotals& t) { return static_cast<double>(t.SuccessSize); }},
      {"kestrin_last_success_timestamp_seconds", "gauge",
       "When a pass last listed the mailbox or forwarded a message (0: never).",
       [](const TActivityTotals& t) { return platform::DateTimeToUnixSeconds(t.SuccessLast); }},
      {"kestrin_last_failure_timestamp_seconds", "gauge",
       "When a pass of the mailbox last failed (0: never).",
       [](const TActivityTotals& t) { return platform::DateTimeToUnixSeconds(t.FailureLast); }},
      {"kestrin_messages_held", "gauge",
       "Messages held because they can never go: left on the server, not tried again.",
       [](const TActivityTotals& t) { return static_cast<double>(t.Held); }},
  };
  // Families form the outer loop because the format wants all samples of one metric together under
  // its header.
  for (const auto& family : families) {
    Family(page, family.name, family.type, family.help);
    for (std::size_t i = 0; i < mailboxes.size(); ++i)
      Sample(page, family.name, MailboxLabels(mailboxes[i]), family.value(totals[i]));
  }
  Family(page, "kestrin_failures_total", "counter", "Failures of the mailbox's passes, by class.");
  // A mailbox without recorded failure classes adds no line here, not a 0.
  for (std::size_t i = 0; i < mailboxes.size(); ++i)
    for (const auto& [failure_class, count] : totals[i].FailuresByClass)
      Sample(page, "kestrin_failures_total",
             MailboxLabels(mailboxes[i]) + ",class=\"" + LabelValue(failure_class) + "\"",
             static_cast<double>(count));
  Histogram(page, durations);
  return page;
}

// The daemon's thread may call Page as soon as it starts, so the mailboxes and the durations
// reference are set before it. FDaemon is declared last and hence destroyed first, which ends the
// thread before the members it reads go away.
TMetricsServer::TMetricsServer(uint16_t port, std::vector<TMetricsMailbox> mailboxes,
                               const TPassDurations& durations)
    : FMailboxes(std::move(mailboxes)), FDurations(durations) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Cleared so that a failed start does not report an older error; if the library sets none,
  // EADDRNOTAVAIL stands in.
  errno = 0;
  FDaemon.reset(MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, port, nullptr, nullptr, &Answer, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, kMaxScrapers,
      MHD_OPTION_CONNECTION_TIMEOUT, kScrapeIdleSeconds, MHD_OPTION_END));
  if (!FDaemon)
    throw std::system_error(errno ? errno : EADDRNOTAVAIL, std::generic_category(),
                            "cannot serve metrics on 127.0.0.1 port " + std::to_string(port));
}

TMetricsServer::~TMetricsServer() = default;

std::string TMetricsServer::Page() const { return MetricsText(FMailboxes, FDurations.Read()); }

void TMetricsServer::TStop::operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }

}  // namespace kestrin
