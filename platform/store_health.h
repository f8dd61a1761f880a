// Whether the store ($KESTRIN_ROOT: the registry store and the event log) can take writes, and
// the service's word on it where the window and the command-line tools can read it.
//
// StoreWriteProblem(root): why the store's file system cannot be trusted to take the record of
//   the next acceptance: it is read-only, or has less than kStoreMinFree bytes free, or (in the
//   service, which holds the health file) a rewrite of the health file in place fails, as on a
//   file system turned read-only by an error of its own while still mounted for writing, or the
//   registry store file refuses writing; empty when none of these holds.
// The health file "$KESTRIN_ROOT/run/<service>/store" holds "writable\n" or "unwritable\n"
//   followed by the reason on one line, padded with blanks to kStoreHealthSize bytes. The
//   service makes it (its blocks allocated) when it starts and keeps it open, then overwrites it
//   in place, so that its word still gets written on a full disk. On a file system that refuses
//   writes (read-only by an error of its own, while it still counts as writable) nothing can be
//   written: the service holds its word in memory too, and its dispatcher answers it over the
//   control socket (QueryStoreWord, scm/control_channel.h), which readers ask first.
//   OpenStoreHealth(folder)     makes and opens the file in the service's run folder (false,
//                               errno set, when it cannot)
//   ReportStoreHealth(problem)  holds problem as this process's word (HeldStoreWord); writes
//                               "writable" when problem is empty, else "unwritable" and the
//                               problem, when that differs from what was written last; writes
//                               nothing when no file was opened in this process; never raises
//   HeldStoreWord()             the problem this process reported last (empty: writable, or
//                               none reported yet), whether or not the file took it
//   CheckStoreHealth(root)      the service's word brought up to date: StoreWriteProblem(root)
//                               as the refusal a job gives ("Cannot write the store <root>:
//                               <problem>; no message is sent until it can be written"),
//                               reported with ReportStoreHealth and returned (empty: writable)
//   StoreHealth(root, folder)   for readers: the problem the service whose run folder it is
//                               holds, asked over its control socket, else the one its health
//                               file holds (a service that does not answer, or a reader it
//                               does not answer), else the one the reader finds of the file
//                               system itself (read-only, short of the margin; not whether the
//                               reader may write the store); empty: writable
//   StoreUnwritableText(root, service)
//                               what the window and the tools show of a running service:
//                               "The service cannot write its store: <problem>" with the
//                               problem StoreHealth finds in its run folder; empty: writable.
//                               The word of a service that does not run is stale: callers ask
//                               only while it runs.
// Any thread may call them.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin::platform {

// Kept free on the store's file system before a message is sent: room for several thousand
// commits of activity records, journal entries and event-log entries, so that what was accepted
// is recorded and the refusal itself is written.
inline constexpr std::uint64_t kStoreMinFree = 4u << 20;
inline constexpr std::size_t kStoreHealthSize = 1024;

std::string StoreWriteProblem(const std::string& root);

bool OpenStoreHealth(const std::string& folder);
void ReportStoreHealth(const std::string& problem) noexcept;
std::string HeldStoreWord();
std::string CheckStoreHealth(const std::string& root);
std::string StoreHealth(const std::string& root, const std::string& folder);
std::string StoreUnwritableText(const std::string& root, const std::string& service);

}  // namespace kestrin::platform
