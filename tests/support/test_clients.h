// The protocol clients as the tests drive them: a whole exchange in one call, the message held in
// fields, its lines kept in memory. The product passes envelopes as arguments and streams
// messages; these entry points exist for the tests only.
//
//   TTestSMTP      T_SMTP with MailFrom, Recipients and MessageLines; Execute takes the four
//                  steps of one transaction for them, SendEnvelope and SendNextEnvelope without
//                  arguments send theirs
//   TTestPop3      T_Pop3 with Lines: FetchHeaders puts the summaries there, FetchMessage(n) the
//                  whole message (nothing after a failure); Execute opens, reads message 1 when
//                  the mailbox is not empty, and closes
//   LeaveLoginRefused  sets the client as a login refused in an earlier session leaves it
//   ReceiveAll     opens a line connection and receives until the server ends it
//   Reconfigure    changes some of a client's connection settings, keeping the others
//   OnSocket<C>    a client C that reads and writes a socket it did not open (one end of a
//                  socketpair), as the reader's tests and the fuzzers hand it one
//
// Raise what the clients raise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/net/line_connection.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin::testing {

class TTestSMTP : public T_SMTP {
 public:
  // The secrets the client was given, which the product never reads back.
  using T_SMTP::AccessToken;
  using T_SMTP::Password;
  using T_SMTP::SendEnvelope;
  using T_SMTP::SendNextEnvelope;
  void SendEnvelope() { SendEnvelope(MailFrom, Recipients); }
  bool SendNextEnvelope() noexcept { return SendNextEnvelope(MailFrom, Recipients); }
  // The four steps for MessageLines; returns only when the server accepted the message for at
  // least one recipient, and raises in every other case, also when nothing was sent (no
  // recipient, no line, no sender, DATA answered below 300 but not 354).
  void Execute();

  // As a login refused in an earlier session leaves the client.
  void LeaveLoginRefused() { NoteLoginRefused(); }

  std::string MailFrom;
  std::vector<std::string> Recipients;
  std::vector<std::string> MessageLines;
};

class TTestPop3 : public T_Pop3 {
 public:
  using T_Pop3::AccessToken;
  using T_Pop3::Password;
  void FetchHeaders();
  using T_Pop3::FetchMessage;
  void FetchMessage(std::int32_t number);
  void Execute();
  void LeaveLoginRefused() { NoteLoginRefused(); }

  std::vector<std::string> Lines;
};

template <typename Client>
class OnSocket : public Client {
 public:
  explicit OnSocket(int socket) : FGiven(socket) { this->UseSocket(socket); }
  // The socket stays the caller's, unless the client ended it (a connection out of step).
  ~OnSocket() override { this->LeaveSocket(FGiven); }

 private:
  const int FGiven;
};

// Changes the connection settings of `client` with `change`, keeping the others.
template <typename Client>
void Reconfigure(Client& client, const std::function<void(TConnectionSettings&)>& change) {
  TConnectionSettings settings = client.Settings();
  change(settings);
  client.Configure(settings);
}

// Opens `client`, then receives until the connection ends; the connection stays open.
std::string ReceiveAll(T_TcpIp& client);

}  // namespace kestrin::testing
