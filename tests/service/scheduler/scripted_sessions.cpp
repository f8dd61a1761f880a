/*
 * Builds the POP3 and SMTP dialogues as lists of send and expect steps, which tests join with Then
 * in the order the client is to issue its commands. Most steps name an exact command, so a worker
 * that asks for another message or in another order departs from the script. RunWorker runs one
 * worker against such servers and blocks until it is done or time is up.
 */
#include "tests/service/scheduler/scripted_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/scheduler/u_ReqThread.h"

namespace kestrin::testing {

Script Login(const std::string& listing, const std::string& uidl) {
  return {Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"),
          Expect("PASS secret"), Send("+OK\r\n"),    Expect("LIST"),
          Send(listing),         Expect("UIDL"),     Send(uidl)};
}

const Script kPipelining = {Expect("CAPA"), Send("+OK\r\nUSER\r\nPIPELINING\r\n.\r\n")};

Script Top(int number, const std::string& from) {
  return {Expect("TOP " + std::to_string(number) + " 1"),
          Send("+OK\r\nFrom: " + from + "\r\nSubject: s" + std::to_string(number) + "\r\n.\r\n")};
}

const std::string kTwoListed = "+OK\r\n1 50\r\n2 50\r\n.\r\n";

// The higher number comes first: the script expects TOP 2 before TOP 1.
Script TwoListed(const std::string& listing, const std::string& uidl) {
  return Then(Then(Login(listing, uidl), kPipelining), Then(Top(2, "b@x"), Top(1, "a@x")));
}

Script Retr(int number) {
  return {Expect("RETR " + std::to_string(number)),
          Send("+OK\r\nSubject: s" + std::to_string(number) + "\r\n\r\nbody " +
               std::to_string(number) + "\r\n.\r\n")};
}

Script Dele(int number) { return {Expect("DELE " + std::to_string(number)), Send("+OK\r\n")}; }

const Script kQuit = {Expect("QUIT"), Send("+OK bye\r\n")};

// Sends all replies up front and checks no command; each item of `rcpt` brings its own line end.
// Two recipients and two messages make 2 + 2 * 5 + 1 = 13 replies.
Script Accept(const std::vector<std::string>& rcpt, int messages) {
  std::string replies = "220 hi\r\n250 hello\r\n";
  for (int n = 0; n < messages; ++n) {
    replies += "250 sender ok\r\n";
    for (const std::string& reply : rcpt) replies += reply;
    replies += "354 go\r\n250 queued\r\n";
  }
  return {Send(replies + "221 bye\r\n")};
}

std::vector<std::string> Commands(const std::string& received) {
  std::vector<std::string> commands;
  std::size_t at = 0;
  // Bytes after the last line end are dropped: "QUIT\r\nDE" gives only QUIT.
  for (std::size_t end; (end = received.find("\r\n", at)) != std::string::npos; at = end + 2)
    commands.push_back(received.substr(at, end - at));
  return commands;
}

void RunWorker(const TestAccounts& accounts, const TTransferSettings& settings,
               std::shared_ptr<TServerLimits> limits) {
  TRequestThread worker(accounts.mailbox, accounts.destination, &kServiceEvents, settings,
                        std::move(limits));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!worker.Done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A failed ASSERT leaves only this function, so the calling test goes on.
  ASSERT_TRUE(worker.Done) << "the run did not end by itself";
}

}  // namespace kestrin::testing
