// The POP3 client: logs in to a mailbox, lists it, reads summaries and messages, deletes them.
//
//   T_Pop3   USER/PASS or OAuth 2.0 (AUTH) log-in with LIST (and UIDL) in Open, FetchHeaders
//            (TOP n 1 summaries), FetchMessage (RETR, line by line to a sink) or OpenMessage and
//            ReadMessagePiece (piece by piece), AskForMessage (RETR sent ahead), DeleteMessage
//            (DELE), Close (QUIT).
//   ParseListLine, ScanHeaderLine, SummaryLine: the parsers of LIST and TOP replies.
//
// Raises what the line connection raises (line_connection.h), and EProtocolError (the server
// said no), EIncompleteReply (a LIST, TOP or RETR reply ended before its "." line),
// EConnectionEnded (a status line never came), ELimitExceeded (a message beyond its limit),
// EOutOfStep (a pipelined answer that cannot belong to its command).
//
// Beyond the connection's bounds: a RETR reply may take Timeout plus its announced size at
// kSlowestRate, and a session's waits for its server, added up, its session allowance
// (Pop3SessionAllowance). Every message has a size limit (MaxMessageSize).
//
// With an AccessToken (line_connection.h) the log-in is SASL AUTH instead of USER/PASS:
// OAUTHBEARER when the SASL line of the server's CAPA answer offers it, else XOAUTH2, else
// EProtocolError (the server offers no OAuth log-in). The first client message goes on the AUTH
// line when the line stays within kPop3MaxCommandLine, else after the server's empty challenge. A
// server that refuses the token may first send a challenge with its reason, which is answered as
// the mechanism asks before its -ERR is read; a further challenge ends the connection
// (EOutOfStep). A refused log-in, either way, sets LoginRefused and raises EProtocolError with the
// server's answer.
//
// An object is used by one thread at a time. Destruction never raises: a T_Pop3 still connected
// sends QUIT, waits at most one timeout for the answer and closes whatever the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/net/line_connection.h"

namespace kestrin {

// The largest message taken when no other limit is set (the MaxMessageSize setting).
inline constexpr std::int64_t kDefaultMaxMessageSize = std::int64_t{256} << 20;
// The slowest delivery of message data still taken as a working server, in bytes per second:
// a RETR may take Timeout plus its announced size at this rate.
inline constexpr std::int64_t kSlowestRate = 16384;
// The most messages one session takes from a listing; the rest stay for the next pass. Together
// with kMaxSummaryField it bounds what a session holds whatever a server lists.
inline constexpr std::size_t kMaxListed = 5000;
// The most bytes of a From or Subject header kept for a message's summary.
inline constexpr std::size_t kMaxSummaryField = 2048;
// The most bytes of header lines a summary keeps for one message beyond From and Subject (those
// KeepHeader asks for): room for the recipient headers of a message sent to many, not for a
// hostile header of thousands of addresses, whose rest is dropped (HeadersCut).
inline constexpr std::size_t kMaxKeptHeaders = 8192;
// The lines a UIDL answer may hold beyond one per message the listing named: room for a server
// that names a message twice, none for one that never stops. Beyond them the session ends.
inline constexpr std::size_t kUniqueIdSlack = 16;
// The most lines a CAPA answer may hold: servers name a dozen capabilities or so.
inline constexpr std::size_t kMaxCapabilities = 256;
// What a POP3 session may wait for its server per listed message (TOP, RETR and DELE of a
// server that works), beyond the time its announced size takes at kSlowestRate.
inline constexpr int kMessageAllowance = 10;
// The longest command line, its CR LF included, that a POP3 server must take (255 octets); an
// AUTH with a longer first message sends it on a line of its own.
inline constexpr std::size_t kPop3MaxCommandLine = 255;

// The seconds a POP3 session may spend waiting for its server in all: four timeouts for the
// greeting, the login and the listing, kMessageAllowance per listed message and the listed
// bytes at kSlowestRate.
double Pop3SessionAllowance(int timeout, std::size_t messages, std::int64_t listed_bytes);

// One entry of the listing (the design's name): a message's number and size from LIST, its
// unique id from UIDL and its summary from TOP.
struct t_reply {
  std::int32_t Number = 0;
  std::int64_t Size = 0;
  // The message's unique id from UIDL; empty when the server gave none or gave it twice.
  std::string UniqueId;
  std::string From;
  std::string Subject;
  // The From header was longer than kMaxSummaryField: From holds only its start.
  bool FromCut = false;
  // The header lines KeepHeader asked for, as they came (a folded header's continuation lines
  // after its first), at most kMaxKeptHeaders bytes; HeadersCut tells that some were dropped.
  std::vector<std::string> Headers;
  bool HeadersCut = false;
  // A "Received:" line of the headers holds TraceMark.
  bool TraceMarked = false;
};

// One line of a LIST reply, "<number> <size>", optionally followed by a space and more text;
// false (entry untouched) when it is not that.
bool ParseListLine(const std::string& line, t_reply& entry);
// A header line of a TOP reply: "From:" and "Subject:", in any letter case, set From and Subject
// to the line from the second character after the colon on, at most kMaxSummaryField bytes of
// it (FromCut tells a From cut short).
void ScanHeaderLine(const std::string& line, t_reply& entry);
// The summary of one message: From, then BEL and Subject when there is a Subject.
std::string SummaryLine(const t_reply& entry);

// What a line of a CAPA answer says of the seconds the server wants between two logins:
// "LOGIN-DELAY <seconds>" (in any letter case, perhaps followed by "USER") gives them, a number
// too large as INT32_MAX; -1 for one without a number (the delay depends on the user);
// kNotLoginDelay for another line.
inline constexpr std::int32_t kNotLoginDelay = -2;
std::int32_t LoginDelayOf(const std::string& line);

class T_Pop3 : protected T_TcpIp {
 public:
  T_Pop3();
  ~T_Pop3() override;

  // What the client's connection takes and tells (line_connection.h).
  using T_TcpIp::Addresses;
  using T_TcpIp::Closed;
  using T_TcpIp::Configure;
  using T_TcpIp::Connected;
  using T_TcpIp::IsClosed;
  using T_TcpIp::LoginRefused;
  using T_TcpIp::Peer;
  using T_TcpIp::Secured;
  using T_TcpIp::ServerName;
  using T_TcpIp::SetAccessToken;
  using T_TcpIp::SetStopRequest;
  using T_TcpIp::Settings;
  using T_TcpIp::SetTrace;
  using T_TcpIp::Socket;
  using T_TcpIp::StopRequest;

  // The listing keeps every line "<number> <size>", the first kMaxListed of them (ListingCut
  // tells that more were listed); a line that is not that is skipped, and the reply is always
  // read to its "." line. Then UIDL: a server that refuses it leaves UniqueIds false, which is no
  // failure; one whose answer holds more lines than the listing named messages, and
  // kUniqueIdSlack, ends the session (ELimitExceeded), as does a CAPA answer of more than
  // kMaxCapabilities lines.
  void Open() override;
  // QUIT when the connection is still in step with the server; the socket is closed in any case.
  void Close() override;
  // TOP n 1 for every listed message; the summaries, in listing order. A server that offers
  // PIPELINING gets the commands in groups; when such a group goes wrong in any way but a refusal,
  // the session ends and PipeliningBroken is set, so that later sessions of this client ask one at
  // a time.
  std::vector<std::string> FetchHeaders();
  // Refuses (ELimitExceeded, session kept) a message announced larger than MaxMessageSize
  // before RETR; ends the session (ELimitExceeded) when the data grows beyond MaxMessageSize or
  // beyond twice its announced size and kMaxReplyLine.
  // The data goes to `sink` as it arrives, in pieces, each line ended by CR LF, in the form it
  // takes on an SMTP connection: as transmitted (a leading ".." keeps both dots), CRs inside a
  // line dropped, a line ended by LF alone given its CR, the timeout-prevention lines and the
  // line that ends the data left out. The data ends only at the line sent exactly as "." CR LF;
  // a line that begins with a dot only once its CRs are dropped, or that is a lone dot without
  // being that line, gets one more dot in front, so that nobody reads it as the end of the data.
  // A failure may come after some lines were handed on.
  using TLineSink = std::function<void(const char* text, std::size_t size)>;
  void FetchMessage(std::int32_t number, const TLineSink& sink);
  // FetchMessage in two steps, for a caller that passes the data on as it is asked for:
  // OpenMessage sends RETR (unless AskForMessage did) and reads its status line, refusing as
  // FetchMessage does; ReadMessagePiece then gives the next piece of the data in the same form
  // (false, the piece empty, once the data has ended). No other command may go before the data
  // has ended; a failure of either ends the session, except a refusal.
  void OpenMessage(std::int32_t number);
  // Raises ELimitExceeded when the message was announced larger than MaxMessageSize, as
  // FetchMessage and OpenMessage do before RETR.
  void RefuseOversized(std::int32_t number) const;
  bool ReadMessagePiece(std::string& piece);
  // Ends the session when the data of a message is still being read (its reader gave up on
  // it): nothing else can be asked before that data has ended.
  void DropMessage();
  // Sends RETR without waiting for the answer, so that the server gets the message ready while
  // the caller waits for another server; the next FetchMessage, which must be of that message,
  // reads it. No other command may come in between. A message announced larger than
  // MaxMessageSize is not asked for (false): FetchMessage refuses it.
  bool AskForMessage(std::int32_t number);
  void DeleteMessage(std::int32_t number);
  // Reads the status line answering the command sent last: timeout-prevention lines and empty
  // lines before it are no answer and are passed over (within the reply's deadline). A status
  // line that could not be read raises EConnectionEnded, one other than "+OK" EProtocolError.
  void CheckReply();

  // The mailbox's login, and the largest message taken (FetchMessage).
  void SetLogin(std::string user_name, std::string password) {
    FUserName = std::move(user_name);
    FPassword = std::move(password);
  }
  const std::string& UserName() const { return FUserName; }
  void SetMaxMessageSize(std::int64_t size) { FMaxMessageSize = size; }
  std::int64_t MaxMessageSize() const { return FMaxMessageSize; }
  // What FetchHeaders keeps of each message's header beyond From and Subject: the lines (each
  // header's first line) that `keep` takes, with their continuation lines, and whether a
  // "Received:" line holds `trace_mark` (empty: none is looked for). Nothing by default.
  void KeepHeaders(std::function<bool(std::string_view line)> keep, std::string trace_mark) {
    FKeepHeader = std::move(keep);
    FTraceMark = std::move(trace_mark);
  }
  // The messages the listing named, in its order.
  const std::vector<t_reply>& MessageList() const { return FMessageList; }
  // Whether the server answered UIDL in this session.
  bool UniqueIds() const { return FUniqueIds; }
  // Whether the server listed more than the kMaxListed messages kept in MessageList.
  bool ListingCut() const { return FListingCut; }
  // Whether the server once lost its place among commands sent ahead of their answers; from
  // then on this client sends one at a time.
  bool PipeliningBroken() const { return FPipeliningBroken; }
  // The seconds the server asks for between two logins, as the last CAPA answer of this session
  // named them ("LOGIN-DELAY <seconds>"): 0 when that answer named none, -1 when no answer named
  // a number (none was read, or it said the delay depends on the user).
  std::int32_t LoginDelay() const { return FLoginDelay; }

 protected:
  // The password the login sends (SetLogin).
  const std::string& Password() const { return FPassword; }

 private:
  std::string FUserName;
  std::string FPassword;
  std::int64_t FMaxMessageSize = kDefaultMaxMessageSize;
  std::vector<t_reply> FMessageList;
  std::function<bool(std::string_view line)> FKeepHeader;
  std::string FTraceMark;
  // Where a summary's reader stands in the header: past its end (the empty line), and whether
  // the header line before was kept, so that its continuation lines are too.
  struct THeaderScan {
    bool Ended = false;
    bool Keeping = false;
    std::size_t Kept = 0;
  };
  // Keeps `line` of a summary (cut: it went on beyond what was read) when KeepHeaders asks.
  void KeepHeaderLine(const std::string& line, bool cut, t_reply& entry, THeaderScan& scan) const;
  bool FUniqueIds = false;
  bool FListingCut = false;
  bool FPipeliningBroken = false;
  std::int32_t FLoginDelay = -1;
  // Reads one line of a multi-line reply; false at its "." line; raises EIncompleteReply when
  // the connection ends first.
  bool ReadDataLine(std::string& line, std::size_t limit = kMaxReplyLine);
  // Raises EIncompleteReply: the connection ended before the multi-line reply did.
  [[noreturn]] void EndedEarly();
  // Reads the data of a TOP reply into the entry's From and Subject, keeping a bounded start of
  // each line; ELimitExceeded beyond `allowed` bytes, EIncompleteReply when the connection ends
  // first.
  void ReadSummaryData(t_reply& entry, std::int64_t allowed);
  // Reads on to the end of the current line, dropping its bytes but counting them in
  // `received`; ELimitExceeded with `too_large` beyond `allowed`, EIncompleteReply when the
  // connection ends before the line does.
  void SkipRestOfLine(std::int64_t& received, std::int64_t allowed, const std::string& too_large);
  // Reads the status line answering the command sent last (see CheckReply) into `line`, traced.
  void ReadStatusLine(std::string& line);
  // USER and PASS; a refusal of either sets LoginRefused.
  void LogInWithPassword();
  // AUTH with OAUTHBEARER or XOAUTH2 and AccessToken, as the header says.
  void LogInWithToken();
  // Sends CAPA and hands each line of its answer to `take`; none when the server refuses CAPA.
  void ReadCapabilities(const std::function<void(const std::string& line)>& take);
  // Runs one step of the session; any failure but the server's refusal ends the connection,
  // so that no later reply is read out of step.
  template <typename Step>
  void InStep(Step step);
  // Asks for the unique ids of the listed messages; `listed`: the messages the listing named,
  // those beyond kMaxListed included.
  void ReadUniqueIds(std::size_t listed);
  // Whether the server's CAPA answer lists PIPELINING; false when it refuses CAPA.
  bool OffersPipelining();
  // The size the listing announced for the message, -1 when it was not listed.
  std::int64_t AnnouncedSize(std::int32_t number) const;
  // "Message <number> of <user> on <server>", as error texts name a message.
  std::string MessageName(std::int32_t number) const;
  // The most bytes the data of a message announced with that size may take.
  std::int64_t AllowedSize(std::int64_t announced) const;
  // Reads one more piece of the current line into `piece`, counted in `received` (limits as
  // SkipRestOfLine); true once the line has ended.
  bool ReadLineRest(std::string& piece, std::int64_t& received, std::int64_t allowed,
                    const std::string& too_large);
  // The message whose RETR was sent and whose answer is still unread, 0 for none.
  std::int32_t FAsked = 0;
  // The message whose data is being read: its limit, what arrived so far, and where the reader
  // stands in a long line (0: at a line's start; otherwise inside a line, kept or dropped).
  struct TReading {
    std::int32_t Number = 0;
    std::int64_t Allowed = 0;
    std::int64_t Received = 0;
    std::string TooLarge;
    enum class TInLine : std::uint8_t { No, Kept, Dropped } InLine = TInLine::No;
  };
  TReading FReading;
};

}  // namespace kestrin
