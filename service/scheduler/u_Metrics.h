// The service's answer to Prometheus: GET /metrics on 127.0.0.1 at the MetricsPort, in the text
// format, read from the mailboxes' activity records at each scrape.
//
// MetricsText(mailboxes, durations): the page: kestrin_up; per mailbox (labels mailbox, its
//   name, and key, its account key, which keeps two mailboxes of one name apart)
//   kestrin_messages_forwarded_total, kestrin_bytes_forwarded_total, kestrin_failures_total (one
//   per failure class, label class), kestrin_last_success_timestamp_seconds and
//   kestrin_last_failure_timestamp_seconds (0: never); the histogram
//   kestrin_pass_duration_seconds. Reads the store only; never raises for a record it cannot
//   read (its values read as 0).
// LabelValue(text): a label's value as the format writes it: backslash, double quote and line
//   feed escaped, and each byte that is not part of valid UTF-8 as U+FFFD.
// TMetricsServer(port, mailboxes, durations): serves the page until destroyed, with
//   libmicrohttpd on a thread of its own: at most kMaxScrapers connections, each closed after
//   kScrapeIdleSeconds without traffic, so a scraper that connects and stalls holds neither a
//   worker nor another scrape. Anything but GET /metrics is answered 404 (another path) or 405
//   (another method). Raises std::system_error when the port cannot be had.
// The server reads `durations` from its own thread; it must outlive the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/scheduler/u_PassDurations.h"

struct MHD_Daemon;

namespace kestrin {

struct TMetricsMailbox {
  std::string Key;
  std::string Name;
};

// Scrapers at a time: one Prometheus, a person with curl, and room for more.
inline constexpr unsigned kMaxScrapers = 32;
// Seconds a connection may be idle: a scrape on loopback sends its request at once.
inline constexpr unsigned kScrapeIdleSeconds = 3;

std::string MetricsText(const std::vector<TMetricsMailbox>& mailboxes,
                        const TPassDurationCounts& durations);
std::string LabelValue(std::string_view text);

class TMetricsServer {
 public:
  TMetricsServer(uint16_t port, std::vector<TMetricsMailbox> mailboxes,
                 const TPassDurations& durations);
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer&) = delete;
  TMetricsServer& operator=(const TMetricsServer&) = delete;

  std::string Page() const;

 private:
  struct TStop {
    void operator()(MHD_Daemon* daemon) const;
  };

  const std::vector<TMetricsMailbox> FMailboxes;
  const TPassDurations& FDurations;
  std::unique_ptr<MHD_Daemon, TStop> FDaemon;
};

}  // namespace kestrin
