// Scripts of POP3 and SMTP sessions for the fake server, and a worker run over them, shared by
// the tests of the worker against misbehaving servers and of its journal.
//
//   Login(listing, uidl)  greeting, USER joe, PASS secret, LIST answered with `listing`, then
//                         UIDL answered with `uidl` (a server without unique ids by default)
//   kPipelining           CAPA answered with PIPELINING: the client asks before it reads two
//                         summaries or more, then sends their TOP commands ahead of the answers
//   Top(n, from) / Retr(n) / Dele(n)  one command and its positive answer
//   TwoListed(listing, uidl)  Login to two messages (kTwoListed: 50 bytes each, unless
//                         `listing` says otherwise), kPipelining and their summaries, from
//                         b@x for message 2 and a@x for message 1
//   kQuit                 QUIT answered "+OK"
//   Accept(rcpt, n)       one SMTP session that takes n messages, `rcpt` answering the
//                         recipients of each, and answers QUIT
//   Commands(received)    the lines a server received, without their line ends
//   RunWorker(accounts, settings, limits)  one worker over the mailbox, writing to the
//                         service's event log, until it is done (a test that hangs fails after a
//                         minute instead); `limits`: the servers' record it shares (none: null)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/mail/u_JobLimits.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/fake_server.h"

namespace kestrin::testing {

Script Login(const std::string& listing, const std::string& uidl = "-ERR not supported\r\n");
extern const Script kPipelining;
Script Top(int number, const std::string& from);
extern const std::string kTwoListed;
Script TwoListed(const std::string& listing = kTwoListed,
                 const std::string& uidl = "-ERR not supported\r\n");
Script Retr(int number);
Script Dele(int number);
extern const Script kQuit;
Script Accept(const std::vector<std::string>& rcpt = {"250 ok\r\n"}, int messages = 1);
std::vector<std::string> Commands(const std::string& received);
void RunWorker(const TestAccounts& accounts, const TTransferSettings& settings,
               std::shared_ptr<TServerLimits> limits = nullptr);

}  // namespace kestrin::testing
