// kestrinctl against a real store: accounts by name with the dialogs' checks and messages, set
// changing only what it names, secrets never taken from an argument, the Test against real
// servers, and status's exit codes with the real service running, failing and stopped.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "platform/scm/scm.h"
#include "platform/scm/service_record.h"
#include "platform/scm/unique_fd.h"
#include "service/connect/u_AccountChecks.h"
#include "service/ctl/u_CtlStatus.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_servers.h"
#include "tests/support/service_store_word.h"
#include "tests/support/store_reader.h"
#include "tests/support/temp_root.h"
#include "tests/support/token_service.h"

namespace kestrin {
namespace {

using nlohmann::json;
using platform::UniqueFd;

// The exit code stays -1 until the child has been reaped. A child ended by a signal is given as
// 128 plus the signal's number, so SIGKILL reads as 137.
struct TRun {
  std::string output;  // standard output and standard error, in the order written
  int exit_code = -1;
};

// Runs kestrinctl with the arguments, `input` on its standard input, and no terminal: a secret
// it would ask for has nowhere to be typed.
TRun Ctl(const std::vector<std::string>& args, const std::string& input = {},
         bool as_nobody = false) {
  // The input goes through a file and not a pipe, so all of it can be written before the child
  // exists, whatever its length, and the child meets the end of the file right after the last
  // byte.
  char input_path[] = "/tmp/kestrinctl-input-XXXXXX";
  const int input_fd = mkstemp(input_path);
  EXPECT_GE(input_fd, 0);
  EXPECT_EQ(write(input_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Writing left the offset at the end, and the child shares that offset through the inherited
  // descriptor; without the rewind it would read nothing.
  lseek(input_fd, 0, SEEK_SET);
  // The name goes at once while the open descriptors keep the contents, so no file is left behind
  // however the test ends.
  unlink(input_path);
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    dup2(input_fd, 0);
    // Output and errors share one pipe, which keeps them in the order they were written; the tests
    // search the joined text without caring which stream a message used.
    dup2(out[1], 1);
    dup2(out[1], 2);
    // The pointers refer to strings owned by args, which live until execv has copied them into the
    // new program. The casts are there because execv takes pointers to non-const characters.
    std::vector<char*> argv;
    // setpriv changes the user and then executes the rest of the line in the same process, so the
    // process id waited for and the exit code read are those of kestrinctl.
    if (as_nobody)
      for (const char* word :
           {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"})
        argv.push_back(const_cast<char*>(word));
    argv.push_back(const_cast<char*>(KESTRINCTL));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffers copied from the test
    // process, which would otherwise run a second time in the child.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop below would wait forever for an
  // end of output that cannot come.
  close(out[1]);
  close(input_fd);
  TRun run;
  char buffer[4096];
  // The output is drained before the child is waited for. In the other order a child that fills
  // the pipe would block in its write while the parent blocks in waitpid.
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, got);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The command line as failure messages show it, each argument followed by a space; nothing is
// quoted, so an argument with spaces reads as several.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + " ";
  return text;
}

// Runs the tool and checks its exit code, as an expression that yields the run, so a caller can go
// on to check the output. The lambda returns a value, so only EXPECT checks fit in it: an ASSERT
// would need a void function. A wrong code therefore marks the test failed and lets it continue.
#define EXPECT_CTL(expected_code, ...)                                             \
  [&] {                                                                            \
    const std::vector<std::string> args{__VA_ARGS__};                              \
    const TRun run = Ctl(args);                                                    \
    EXPECT_EQ(run.exit_code, expected_code) << Joined(args) << "\n" << run.output; \
    return run;                                                                    \
  }()

class KestrinctlTest : public testing::TempRootTest {
 protected:
  // The destination "Local" at `smtp` and the mailbox "Home" at `pop3` forwarding to it, added
  // by the tool.
  static void AddHomeForwardingToLocal(const testing::DovecotServer& pop3,
                                       const testing::SmtpServer& smtp) {
    EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--port",
               std::to_string(smtp.port()), "--email", "j@example.org");
    // This ASSERT leaves only the helper, not the test that called it, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop when an account could not be added.
    ASSERT_EQ(Ctl({"mailbox", "add", "Home", "--server", pop3.address(), "--port",
                   std::to_string(pop3.port()), "--login", pop3.user(), "--password-stdin",
                   "--forward-to", "Local"},
                  pop3.password() + "\n")
                  .exit_code,
              0);
  }
};

// The first mailbox with this name, or null. The pointer leads into the setup's own list, so it is
// good only while that setup lives and its list is unchanged.
const TPOP3Account* FindMailbox(const TSetup& setup, const std::string& name) {
  for (const TPOP3Account& mailbox : setup.POP3Accounts)
    if (mailbox.Name == name) return &mailbox;
  return nullptr;
}

// Follows one destination and one mailbox from add through show and set to remove. After each
// change a fresh TSetup is loaded, so what is compared is what the tool stored and not what this
// process remembers.
TEST_F(KestrinctlTest, AccountsByNameWithTheirKeysAndSecretsStoredAsTheWindowStoresThem) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email",
             "joe@example.org");
  const TRun added = Ctl({"mailbox", "add", "Home", "--server", "pop.example.org", "--security",
                          "tls", "--login", "joe", "--password-stdin", "--forward-to", "Local"},
                         "s3cret\n");
  ASSERT_EQ(added.exit_code, 0) << added.output;

  TSetup setup;
  setup.Load();
  ASSERT_EQ(setup.POP3Accounts.Count(), 1);
  const TPOP3Account& home = *setup.POP3Accounts.Items(0);
  EXPECT_EQ(home.Name, "Home");
  // The key must be an upper-case GUID in braces. It identifies the account across renames, which
  // is why the set below changes the name and expects the same key.
  EXPECT_TRUE(
      std::regex_match(home.Key, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << home.Key;
  // The input was "s3cret" and a newline; the line end is not part of the password.
  EXPECT_EQ(home.Password, "s3cret");
  EXPECT_EQ(home.Security, TSecurity::Tls);
  EXPECT_EQ(home.Port, 995) << "the security mode proposes its standard port, as the dialog does";
  // The destination was named on the command line, and loading the setup ties the mailbox to the
  // destination object itself. It is asserted because the next line dereferences it.
  ASSERT_NE(home.Destination, nullptr);
  EXPECT_EQ(home.Destination->Name, "Local");
  EXPECT_FALSE(home.Disabled);

  const TRun shown = EXPECT_CTL(0, "mailbox", "show", "Home", "--json");
  const json account = json::parse(shown.output);
  // The JSON gives the destination by its name and the password only as a yes or no, so the output
  // can be read by people and scripts without holding a key or a secret.
  EXPECT_EQ(account["forward_to"], "Local");
  EXPECT_EQ(account["port"], 995);
  EXPECT_EQ(account["password_stored"], true);
  EXPECT_EQ(shown.output.find("s3cret"), std::string::npos) << "show never prints a secret";
  const json listed = json::parse(EXPECT_CTL(0, "destination", "list", "--json").output);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["email"], "joe@example.org");

  // set changes what it names and nothing else: the key, the password and the rest stay.
  EXPECT_CTL(0, "mailbox", "set", "Home", "--port", "1995", "--name", "Home mail");
  TSetup after;
  after.Load();
  const TPOP3Account& changed = *after.POP3Accounts.Items(0);
  EXPECT_EQ(changed.Key, home.Key);
  EXPECT_EQ(changed.Name, "Home mail");
  EXPECT_EQ(changed.Port, 1995);
  EXPECT_EQ(changed.Server, "pop.example.org");
  EXPECT_EQ(changed.Password, "s3cret");
  EXPECT_EQ(changed.ForwardTo, home.ForwardTo);

  // A destination a mailbox forwards to stays until the mailbox goes.
  const TRun in_use = EXPECT_CTL(1, "destination", "remove", "Local");
  // The refusal names the mailbox in the way, and by its new name, since it was renamed above.
  EXPECT_NE(in_use.output.find("\"Home mail\""), std::string::npos) << in_use.output;
  // The order matters: the destination can go only after the mailbox that forwards to it.
  EXPECT_CTL(0, "mailbox", "remove", "Home mail");
  EXPECT_CTL(0, "destination", "remove", "Local");
  TSetup empty;
  empty.Load();
  EXPECT_EQ(empty.POP3Accounts.Count() + empty.SMTPAccounts.Count(), 0);
}

// The store is its owner's: another user is told so, and reads nothing or changes nothing,
// rather than seeing an empty configuration.
TEST_F(KestrinctlTest, AnotherUserIsToldTheStoreIsNotOpenToThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kestrinctl as nobody";
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  // One command that reads, one that writes and status, because each could answer wrongly in its
  // own way: an empty list, a second store, or a service reported as stopped.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"destination", "list"},
        std::vector<std::string>{"destination", "add", "Other", "--server", "h", "--email",
                                 "o@example.org"},
        std::vector<std::string>{"status"}}) {
    const TRun run = Ctl(args, {}, true);
    EXPECT_EQ(run.exit_code, 1) << Joined(args) << run.output;
    EXPECT_NE(run.output.find("is not open to this user"), std::string::npos)
        << Joined(args) << run.output;
  }
  TSetup setup;
  setup.Load();
  // Still one destination: the refused add of "Other" left nothing behind.
  EXPECT_EQ(setup.SMTPAccounts.Count(), 1);
}

// While it waits for a secret, kestrinctl cannot be dumped or traced by its own user: the
// kernel then hands its /proc files to root.
TEST_F(KestrinctlTest, ItCannotBeDumpedWhileItHoldsASecret) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kestrinctl as nobody";
  // The tool runs as nobody here and needs a store which that user owns, so it gets a folder of
  // its own below the test's root.
  const std::string store = root() + "/nobody";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  // The root is made passable for others, as nobody must walk through it to reach its folder; only
  // the inner folder is handed over.
  ASSERT_EQ(chown(root().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(chown(store.c_str(), 65534, 65534), 0);
  int input[2];
  // Both ends close on exec, while the copy made by dup2 stays open as standard input. The program
  // therefore does not hold the write end itself, which would hide an end of input from it.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    dup2(input[0], 0);
    setenv("KESTRIN_ROOT", store.c_str(), 1);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
          KESTRINCTL, "destination", "add", "Local", "--server", "h", "--email", "j@example.org",
          "--login", "joe", "--password-stdin", nullptr);
    _exit(127);
  }
  close(input[0]);
  // Nothing is ever written to this end, and it is kept open until the test ends. The tool thus
  // neither gets a password nor sees the end of its input, and stays in the state under test.
  const UniqueFd writer(input[1]);
  const std::string proc = "/proc/" + std::to_string(child);
  // True once the process is kestrinctl, runs as nobody and is not dumpable. The program is
  // checked first, because the same process id is the forked test and then setpriv before it is
  // kestrinctl. The folder in /proc still belongs to user 65534 while the status file in it
  // belongs to root: that difference is the sign, since for a dumpable process both would belong
  // to nobody.
  const auto undumpable = [&] {
    struct stat status {
    }, folder{};
    // readlink adds no terminator, so the buffer starts zeroed and its last byte is left out of
    // the length.
    char exe[4096] = {};
    return readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
           std::string(exe) == KESTRINCTL && stat((proc + "/status").c_str(), &status) == 0 &&
           stat(proc.c_str(), &folder) == 0 && folder.st_uid == 65534 && status.st_uid == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The tool needs a moment to start and reach the point where it protects itself, so the state is
  // polled for up to ten seconds.
  while (!undumpable() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(undumpable()) << "kestrinctl can be dumped and traced by its user";
  // The child would wait for its password for good, so it is killed, and reaped to leave no
  // zombie.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Each refusal names what the dialog names, in the dialog's words, and changes nothing.
TEST_F(KestrinctlTest, RefusesWhatTheDialogsRefuseWithTheirMessages) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  // 200 bytes are well past the 124 that the message below gives as the most a login may have.
  const std::string long_login(200, 'x');
  // Each row spoils or omits one thing, so its message can come from one cause. Destination
  // messages open with "Incomplete data" and mailbox messages with "Data incomplete"; the two
  // wordings differ on purpose in this table, as the texts are compared literally.
  struct TCase {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {{"destination", "add", "Other", "--server", "127.0.0.1", "--email", "nobody"},
       "",
       "Incomplete data: Please provide valid e-mail address."},
      {{"destination", "add", "Other", "--email", "a@example.org"},
       "",
       "Incomplete data: Please provide address of SMTP server."},
      {{"destination", "add", "Local", "--server", "h", "--email", "a@example.org"},
       "",
       "A destination named \"Local\" exists already"},
      {{"mailbox", "add", "Home", "--login", "joe", "--password-stdin", "--forward-to", "Local"},
       "pw\n",
       "Data incomplete: Please provide address of POP3 server."},
      {{"mailbox", "add", "Home", "--server", "h", "--password-stdin", "--forward-to", "Local"},
       "pw\n",
       "Data incomplete: Please provide login used for access to this mailbox."},
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe", "--password-stdin"},
       "pw\n",
       "Data incomplete: Please select SMTP address to forward mail to."},
      {{"mailbox", "add", "Home", "--server", "h", "--login", long_login, "--password-stdin",
        "--forward-to", "Local"},
       "pw\n",
       "Data too long: The login is too long: at most 124 bytes can be stored."},
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe", "--forward-to", "Local"},
       "",
       "Data incomplete: No password provided. Is it correct?"},
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe", "--auth", "oauth2",
        "--provider", "custom", "--authorize-url", "http://plain.example", "--forward-to", "Local"},
       "",
       "Data incomplete: Please provide the authorization URL (an https address)."},
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe", "--auth", "oauth2",
        "--provider", "microsoft", "--forward-to", "Local"},
       "",
       "Data incomplete: Please provide the client id of the application registered with the "
       "provider."},
      {{"mailbox", "add", "Home", "--server", "h", "--security", "ssl", "--forward-to", "Local"},
       "",
       "Unknown value for --security: ssl"},
      {{"destination", "add", "Other", "--server", "h", "--email", "o@example.org", "--fingerprint",
        std::string(64, 'A')},
       "",
       "Pin needs TLS: This account trusts only the server certificate with its stored "
       "fingerprint"},
      // A secret is never an argument: the flag takes none.
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe", "--password", "s3cret",
        "--forward-to", "Local"},
       "",
       "s3cret"},
  };
  for (const TCase& refused : cases) {
    const TRun run = Ctl(refused.args, refused.input);
    // Any code but zero will do here; the text decides whether the refusal was the expected one.
    EXPECT_NE(run.exit_code, 0) << Joined(refused.args) << "\n" << run.output;
    EXPECT_NE(run.output.find(refused.message), std::string::npos) << Joined(refused.args) << "\n"
                                                                   << run.output;
  }
  // Counted once after all rows: the destination added at the start is the sole account, so none
  // of the refused commands stored anything.
  TSetup setup;
  setup.Load();
  EXPECT_EQ(setup.POP3Accounts.Count(), 0);
  EXPECT_EQ(setup.SMTPAccounts.Count(), 1);
}

// An OAuth 2.0 mailbox is saved before its sign-in, with a note that it needs one; a change of
// its client drops the sign-in that belonged to the old one.
TEST_F(KestrinctlTest, OAuthMailboxSavedUnsignedAndItsSignInGoesWithItsClient) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  const TRun added =
      EXPECT_CTL(0, "mailbox", "add", "Work", "--server", "outlook.office365.com", "--security",
                 "tls", "--login", "joe@contoso.example", "--auth", "oauth2", "--provider",
                 "microsoft", "--client-id", "app-1", "--forward-to", "Local");
  // The add succeeds although the account cannot log in yet, and the output gives the command that
  // completes it, with the mailbox's name filled in.
  EXPECT_NE(added.output.find("kestrinctl sign-in \"Work\""), std::string::npos) << added.output;
  {
    // The refresh token is put straight into the store, as no sign-in takes place in this test.
    // The block ends the life of this setup before the tool writes the same store.
    TSetup setup;
    setup.Load();
    setup.POP3Accounts.Items(0)->OAuthRefreshToken = "refresh-1";
    setup.Save();
  }
  // A change unrelated to the sign-in must keep the token; only then does the loss of it after the
  // change of client id below say anything.
  EXPECT_CTL(0, "mailbox", "set", "Work", "--port", "995");
  TSetup kept;
  kept.Load();
  EXPECT_EQ(kept.POP3Accounts.Items(0)->OAuthRefreshToken, "refresh-1");
  EXPECT_CTL(0, "mailbox", "set", "Work", "--client-id", "app-2");
  TSetup dropped;
  dropped.Load();
  EXPECT_EQ(dropped.POP3Accounts.Items(0)->OAuthRefreshToken, "");
}

// The dialogs' Test: the same sentences, and exit 0 only on success.
TEST_F(KestrinctlTest, TestSaysWhatTheDialogsSayAndExitsZeroOnlyOnSuccess) {
  KESTRIN_REQUIRE_SERVER(testing::DovecotServer);
  KESTRIN_REQUIRE_SERVER(testing::SmtpServer);
  testing::DovecotServer pop3;
  // One message, so that the sentence expected below can name the count: "Logged in: 1 message, ".
  pop3.AddMessage("From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n");
  pop3.Start();
  testing::SmtpServer smtp;
  smtp.Start();
  ASSERT_NO_FATAL_FAILURE(AddHomeForwardingToLocal(pop3, smtp));
  // The add exits with 0 although the password is wrong: it stores what it is given without trying
  // it on the server, and the Test further down is what finds out.
  ASSERT_EQ(Ctl({"mailbox", "add", "Wrong", "--server", pop3.address(), "--port",
                 std::to_string(pop3.port()), "--login", pop3.user(), "--password-stdin",
                 "--forward-to", "Local"},
                "not-the-password\n")
                .exit_code,
            0);
  const TRun mailbox = EXPECT_CTL(0, "test", "Home");
  EXPECT_NE(mailbox.output.find("Logged in: 1 message, "), std::string::npos) << mailbox.output;
  const TRun destination = EXPECT_CTL(0, "test", "Local");
  EXPECT_NE(destination.output.find("Connected: 220 "), std::string::npos) << destination.output;
  const TRun refused = EXPECT_CTL(1, "test", "Wrong");
  EXPECT_NE(refused.output.find("The server refused: "), std::string::npos) << refused.output;
  // With the server gone the failure is of another kind: nothing answers on the port, so the
  // sentence tells of the connection and not of a refusal by the server.
  smtp.Stop();
  const TRun gone = EXPECT_CTL(1, "test", "Local");
  EXPECT_NE(gone.output.find("Could not connect to 127.0.0.1:"), std::string::npos) << gone.output;
}

// The Test of a mailbox that leaves its mail on the server says when the server gives no unique
// ids (UIDL), which it needs to keep mail safely; a mailbox that deletes what it forwards is told
// nothing of it.
TEST_F(KestrinctlTest, TestOfAMailboxThatKeepsMailSaysWhenTheServerGivesNoUniqueIds) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  for (const bool keeps : {true, false}) {
    // The scripted server expects the same commands in both rounds, UIDL included, and refuses
    // that one. Whether the mailbox keeps its mail thus changes only what the Test says about the
    // answer, not what it asks.
    testing::FakeServer pop3(
        {{testing::Send("+OK ready\r\n"), testing::Expect("USER joe"), testing::Send("+OK\r\n"),
          testing::Expect("PASS secret"), testing::Send("+OK\r\n"), testing::Expect("LIST"),
          testing::Send("+OK\r\n1 120\r\n.\r\n"), testing::Expect("UIDL"),
          testing::Send("-ERR not supported\r\n"), testing::Expect("QUIT"),
          testing::Send("+OK bye\r\n")}});
    const std::string name = keeps ? "Keeps" : "Deletes";
    ASSERT_EQ(Ctl({"mailbox", "add", name, "--server", "127.0.0.1", "--port",
                   std::to_string(pop3.port()), "--login", "joe", "--password-stdin",
                   "--forward-to", "Local", "--leave-on-server", keeps ? "yes" : "no"},
                  "secret\n")
                  .exit_code,
              0);
    const TRun tested = EXPECT_CTL(0, "test", name);
    // Both values come from the server's reply to LIST, "1 120": message number 1 with 120 bytes.
    // The missing unique ids do not turn the Test into a failure, as the exit code is 0 in both
    // rounds.
    EXPECT_NE(tested.output.find("Logged in: 1 message, 120 bytes"), std::string::npos)
        << tested.output;
    // The search result is compared with the flag, so one check covers both rounds: the sentence
    // must be there for "Keeps" and must be absent for "Deletes".
    EXPECT_EQ(tested.output.find("no unique ids (UIDL), so messages cannot be left on it") !=
                  std::string::npos,
              keeps)
        << tested.output;
    pop3.Wait();
  }
}

// A port on loopback where every connect is refused: bound, never listening.
class TRefusingPort {
 public:
  // Binds to port 0, which lets the kernel pick a free one, and reads the choice back with
  // getsockname. The socket stays bound as long as the object lives, so no other program can start
  // listening on that port in the meantime; the object must therefore outlive every use of the
  // port.
  TRefusingPort() : FSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A constructor has no result to return, so a failure is thrown and ends the test with a clear
    // text.
    if (bind(FSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(FSocket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    FPort = ntohs(address.sin_port);
  }
  int port() const { return FPort; }

 private:
  UniqueFd FSocket;
  int FPort = 0;
};

// The real service, installed in the test's root and stopped at the end.
class TService {
 public:
  // Runs the service program with /install in a child process and waits for it, then opens the
  // installed service through the service manager. The service is installed but not started when
  // the constructor returns, which lets a test look at the stopped state first.
  TService() {
    const pid_t child = fork();
    if (child == 0) {
      // The installer's output is dropped, so it does not mix with the test's own.
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(KESTRIN_SERVICE_PROGRAM, KESTRIN_SERVICE_PROGRAM, "/install", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Without a successful install there would be no service to open, so this stops before the
    // handles are asked for.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("KestrinSvc /install failed");
    FManager = platform::OpenSCManager(platform::SC_MANAGER_ALL_ACCESS);
    FService = platform::OpenService(FManager, "KestrinSvc", platform::SERVICE_ALL_ACCESS);
  }
  // Stops the service also when a failed ASSERT leaves the test early, so it does not outlive the
  // store it works on.
  ~TService() { Stop(); }
  bool Start() {
    // True only when the service has reported that it is running; a start request that was
    // accepted is not enough for the tests that follow.
    return platform::StartService(FService, {}) && WaitFor(platform::SERVICE_RUNNING);
  }
  bool Stop() {
    platform::ServiceStatus status;
    // The stop request is sent only to a service that is not stopped already, so Stop can be
    // called again, as the destructor does after a test has called it.
    if (platform::QueryServiceStatus(FService, status) &&
        status.current_state != platform::SERVICE_STOPPED)
      platform::ControlService(FService, platform::SERVICE_CONTROL_STOP, status);
    return WaitFor(platform::SERVICE_STOPPED);
  }

 private:
  bool WaitFor(uint32_t state) {
    // The steady clock is not moved by changes of the system time, so the limit of 60 seconds
    // holds whatever happens to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    platform::ServiceStatus status;
    // A status that cannot be read counts as not there yet and is asked for again, until the
    // deadline turns it into false.
    while (!platform::QueryServiceStatus(FService, status) || status.current_state != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The manager is declared first and so destroyed last, after the handle of the service that was
  // opened through it.
  platform::ScHandle FManager, FService;
};

// kestrinctl status until its exit code is `code` and `ready` holds of its JSON; the last run.
template <class TReady>
TRun StatusUntil(int code, TReady ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    TRun run = Ctl({"status", "--json"});
    // The exit code is compared first and the output parsed only when it matches: a run that
    // failed for another reason may print something that is no JSON, and parsing it would throw.
    if (run.exit_code == code && ready(json::parse(run.output))) return run;
    // At the deadline the last run is returned instead of an error, so the caller's own check
    // fails with the output at hand. It also means that the caller must check what it needs of the
    // result.
    if (std::chrono::steady_clock::now() > deadline) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Takes one store through the three exit codes: 3 before the service starts, 0 after a good pass,
// 1 once a second mailbox cannot connect, and 3 again after the stop.
TEST_F(KestrinctlTest, StatusExitsZeroRunningOneFailingThreeStopped) {
  KESTRIN_REQUIRE_SERVER(testing::DovecotServer);
  KESTRIN_REQUIRE_SERVER(testing::SmtpServer);
  testing::DovecotServer pop3;
  pop3.AddMessage("From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n");
  pop3.Start();
  testing::SmtpServer smtp;
  smtp.Start();
  ASSERT_NO_FATAL_FAILURE(AddHomeForwardingToLocal(pop3, smtp));
  TService service;
  const TRun stopped = EXPECT_CTL(3, "status");
  EXPECT_NE(stopped.output.find("Service: stopped"), std::string::npos) << stopped.output;

  ASSERT_TRUE(service.Start());
  // Exit code 0 alone could come before the first pass has finished, so the wait also asks for one
  // message counted and for the time of a success.
  const TRun healthy = StatusUntil(0, [](const json& shown) {
    return shown["mailboxes"][0]["messages"] == 1 &&
           !shown["mailboxes"][0]["last_success"].is_null();
  });
  ASSERT_EQ(healthy.exit_code, 0) << healthy.output;
  EXPECT_EQ(json::parse(healthy.output)["service"], "running");

  // The service is stopped while the broken mailbox is added, since it takes up changed accounts
  // at its next start.
  ASSERT_TRUE(service.Stop());
  // Declared in the test's own scope, so the port stays reserved, and refusing, through every pass
  // the service makes from here on.
  TRefusingPort refusing;
  ASSERT_EQ(Ctl({"mailbox", "add", "Broken", "--server", "127.0.0.1", "--port",
                 std::to_string(refusing.port()), "--login", "joe", "--password-stdin",
                 "--forward-to", "Local"},
                "pw\n")
                .exit_code,
            0);
  ASSERT_TRUE(service.Start());
  // The mailbox is looked up by name, as the list now holds two. While it is not in the list, or
  // has not failed yet, the answer is false and the wait goes on.
  const TRun failing = StatusUntil(1, [](const json& shown) {
    for (const json& mailbox : shown["mailboxes"])
      if (mailbox["name"] == "Broken") return mailbox["failing"].get<bool>();
    return false;
  });
  ASSERT_EQ(failing.exit_code, 1) << failing.output;
  // The same state in words: the count of failures and the system's reason, without the name of
  // the exception class that carried it.
  const TRun text = EXPECT_CTL(1, "status", "Broken");
  EXPECT_NE(text.output.find("failures: 1"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("refused"), std::string::npos)
      << "the reason in words: " << text.output;
  EXPECT_EQ(text.output.find("ESocketError"), std::string::npos)
      << "no class names: " << text.output;
  // Named, a mailbox answers for itself: "Home" gives 0 although "Broken" makes the status of the
  // whole fail with 1.
  EXPECT_CTL(0, "status", "Home");

  ASSERT_TRUE(service.Stop());
  // A stopped service outweighs the mailbox's own good record, so the code is 3 and not 0.
  EXPECT_CTL(3, "status", "Home");
}

// The running service's word that it cannot write its store: status shows it below the
// service's state and in its JSON, and fails; once the service says it can write again, healthy.
TEST_F(KestrinctlTest, StatusFailsWhileTheServiceCannotWriteItsStore) {
  TService service;
  // Only root can run the tool as another user, so the last part of this test depends on it. The
  // store is opened to readers before the service starts.
  const bool as_reader = geteuid() == 0;
  if (as_reader) testing::OpenStoreToReaders(root());
  ASSERT_TRUE(service.Start());
  // The folder in which the running service leaves its word. The test writes the word in the
  // service's place, so no file system has to be made read-only.
  const std::string folder = platform::RunFolder(root(), "KestrinSvc");
  const std::string problem = "Cannot write the store " + root() +
                              ": its file system is read-only; no message is sent until it can "
                              "be written";
  ASSERT_TRUE(testing::WriteServiceStoreWord(folder, problem));
  const TRun text = EXPECT_CTL(1, "status");
  // The whole output is compared, which also shows that nothing else is printed when there are no
  // mailboxes.
  EXPECT_EQ(text.output, "Service: running\nThe service cannot write its store: " + problem + "\n");
  const TRun shown = EXPECT_CTL(1, "status", "--json");
  EXPECT_EQ(json::parse(shown.output)["store_unwritable"],
            "The service cannot write its store: " + problem);

  // An empty text takes the problem back. The service itself ran all along, so the code returns to
  // 0 without a restart.
  ASSERT_TRUE(testing::WriteServiceStoreWord(folder, ""));
  const TRun healthy = EXPECT_CTL(0, "status", "--json");
  EXPECT_TRUE(json::parse(healthy.output)["store_unwritable"].is_null()) << healthy.output;

  // A reader who may not write the store file is not told that the service cannot.
  if (!as_reader) return;
  // Run as nobody, who can read the store but not write it. The reader's own lack of access must
  // not be mistaken for the service's trouble, so the output is the plain state line.
  const TRun reader = Ctl({"status"}, {}, true);
  EXPECT_EQ(reader.exit_code, 0) << reader.output;
  EXPECT_EQ(reader.output, "Service: running\n");
}

// A pass now: the service, which would wait its interval (an hour), forwards what came since at
// once; the service stopped, run says so and fails.
TEST_F(KestrinctlTest, RunAsksTheServiceForAPassNow) {
  KESTRIN_REQUIRE_SERVER(testing::DovecotServer);
  KESTRIN_REQUIRE_SERVER(testing::SmtpServer);
  testing::DovecotServer pop3;
  pop3.AddMessage("From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n");
  pop3.Start();
  testing::SmtpServer smtp;
  smtp.Start();
  ASSERT_NO_FATAL_FAILURE(AddHomeForwardingToLocal(pop3, smtp));
  {
    // An interval of 60 minutes is far longer than this test, so a second message that gets
    // forwarded can only be due to the run command. It is stored before the service starts and
    // reads it.
    TSetup setup;
    setup.Load();
    setup.Interval = 60;
    setup.Save();
  }
  TService service;
  // With the service stopped there is nothing to restart, so the hint that appears further down
  // must be missing here.
  const TRun quiet = EXPECT_CTL(0, "destination", "set", "Local", "--email", "j@example.org");
  EXPECT_EQ(quiet.output.find("restart"), std::string::npos) << quiet.output;
  const TRun stopped = EXPECT_CTL(1, "run", "Home");
  EXPECT_NE(stopped.output.find("Kestrin Service is not running."), std::string::npos)
      << stopped.output;
  ASSERT_TRUE(service.Start());
  // Makes the condition for StatusUntil. The count is captured by value because the returned
  // lambda outlives this call. A mailbox still active is not accepted, so the pass has ended when
  // the wait does.
  const auto forwarded = [](int count) {
    return [count](const json& shown) {
      return shown["mailboxes"][0]["messages"] == count && !shown["mailboxes"][0]["active"];
    };
  };
  ASSERT_EQ(StatusUntil(0, forwarded(1)).exit_code, 0);
  // A change while the service runs says that it takes effect at the service's next start.
  const TRun changed = EXPECT_CTL(0, "destination", "set", "Local", "--email", "k@example.org");
  EXPECT_NE(changed.output.find("restart it for the change to take effect"), std::string::npos)
      << changed.output;
  // Added only after the first pass is known to be over, so that pass cannot have picked it up.
  pop3.AddMessage("From: a@example.org\r\nSubject: two\r\n\r\nbody\r\n");
  EXPECT_CTL(0, "run", "Home");
  const TRun after = StatusUntil(0, forwarded(2));
  // The wait may also have ended at its deadline with exit code 0, so the count is checked once
  // more on the run it returned.
  EXPECT_EQ(json::parse(after.output)["mailboxes"][0]["messages"], 2) << after.output;
  // The service is running, so this failure comes from the name alone.
  EXPECT_CTL(1, "run", "Nowhere");
}

// The whole file as one string. A file that cannot be opened gives an empty string, so a check
// that some text is absent needs a second one that something is present.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on its way to the file before the next command reads it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file made by another thread in between would get wider permissions.
mode_t TestUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The permission bits alone, without the file type, so the result compares with an octal mode such
// as 0600; -1 when there is no such file.
int FileMode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// Export, then apply onto an empty store, gives the same export back; a second apply changes
// nothing and says so; secrets by reference are read at apply time and stored as passwords are.
TEST_F(KestrinctlTest, ConfigExportApplyRoundTripAndSecretsByReference) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  ASSERT_EQ(Ctl({"mailbox", "add", "Home", "--server", "pop.example.org", "--security", "tls",
                 "--login", "joe", "--password-stdin", "--forward-to", "Local"},
                "s3cret\n")
                .exit_code,
            0);
  // An OAuth account without a sign-in is in the export as well, so the round trip covers both
  // ways to log in.
  EXPECT_CTL(0, "mailbox", "add", "Work", "--server", "outlook.office365.com", "--security", "tls",
             "--login", "joe@contoso.example", "--auth", "oauth2", "--provider", "microsoft",
             "--client-id", "app-1", "--forward-to", "Local");
  // Routing by recipient travels with its routes, in their order.
  EXPECT_CTL(0, "mailbox", "set", "Home", "--route-by-recipient", "yes", "--recipient-headers",
             "X-Original-To Delivered-To");
  // The two routes differ in kind: a single address with --rewrite, and a whole domain without it.
  // Both forms have to survive the trip through the file.
  EXPECT_CTL(0, "mailbox", "route", "add", "Home", "zed@example.org", "Local", "--rewrite");
  EXPECT_CTL(0, "mailbox", "route", "add", "Home", "@example.net", "Local");
  {
    // A setting the window has no control for travels too.
    TSafeRegistry registry;
    // Written straight to the registry key, since the setting has no option in the window; 9155 is
    // looked for again after the apply.
    registry.OpenKey(kSetupKey, true);
    registry.WriteInteger(kValMetricsPort, 9155);
    registry.CloseKey();
  }
  const std::string plain = root() + "/plain.toml", secret = root() + "/secret.toml";
  EXPECT_CTL(0, "config", "export", plain);
  EXPECT_CTL(0, "config", "export", secret, "--with-secrets");
  EXPECT_EQ(ReadText(plain).find("s3cret"), std::string::npos);
  // Found here, the password also proves that its absence from the plain file is the tool's doing
  // and not a wrong search text.
  EXPECT_NE(ReadText(secret).find("s3cret"), std::string::npos);
  EXPECT_EQ(FileMode(secret), 0600) << "a file with secrets is private";
  // The usual 0644 less whatever the umask takes: with 022 it stays 0644, with 027 it becomes
  // 0640.
  EXPECT_EQ(FileMode(plain), 0644 & ~TestUmask());
  // An administrator whose umask keeps new files private gets a private export too.
  const mode_t was = umask(077);
  // The file exists already with wider permissions, so this also shows that exporting over it does
  // not keep the old mode: 0644 without the bits of 077 is 0600.
  EXPECT_CTL(0, "config", "export", plain);
  // Put back at once, because the umask holds for everything this process and its children create
  // afterwards.
  umask(was);
  EXPECT_EQ(FileMode(plain), 0600);

  // The file without secrets keeps the stored ones: it matches the store as it is.
  const TRun unchanged = EXPECT_CTL(0, "config", "apply", plain);
  EXPECT_NE(unchanged.output.find("Nothing to change"), std::string::npos) << unchanged.output;

  // Read while the first root is in use and kept to compare with the second store's export.
  const std::string exported = ReadText(secret);
  {
    // Inside this block the commands work on an empty store, as the count of 0 after the dry run
    // confirms. The exported files lie under the first root and are still reached by their full
    // paths.
    testing::TempRoot empty;
    const TRun dry = EXPECT_CTL(0, "config", "apply", secret, "--dry-run");
    EXPECT_NE(dry.output.find("add mailbox \"Home\""), std::string::npos) << dry.output;
    TSetup untouched;
    untouched.Load();
    EXPECT_EQ(untouched.POP3Accounts.Count(), 0) << "a dry run writes nothing";
    EXPECT_CTL(0, "config", "apply", secret);
    // The second apply of the same file must find no difference, which shows that what is written
    // reads back as the same values.
    const TRun again = EXPECT_CTL(0, "config", "apply", secret);
    EXPECT_NE(again.output.find("Nothing to change"), std::string::npos) << again.output;
    const TRun exported_again = EXPECT_CTL(0, "config", "export", "--with-secrets");
    // Without a file name the export goes to standard output. It must equal the first file byte
    // for byte, so order, defaults and secrets are all compared at once.
    EXPECT_EQ(exported_again.output, exported);
    TSetup applied;
    applied.Load();
    EXPECT_EQ(FindMailbox(applied, "Home")->Password, "s3cret");
    const TRouting& routing = FindMailbox(applied, "Home")->Routing;
    EXPECT_TRUE(routing.ByRecipient);
    EXPECT_EQ(routing.Headers, "X-Original-To Delivered-To");
    // Asserted before the routes are indexed; their order is checked too, the single address
    // first.
    ASSERT_EQ(routing.Routes.size(), 2u);
    EXPECT_EQ(routing.Routes[0].Address, "zed@example.org");
    EXPECT_TRUE(routing.Routes[0].Rewrite);
    // A route keeps the destination's key and not its name, so it follows the destination through
    // a rename.
    EXPECT_EQ(routing.Routes[1].Destination, applied.SMTPAccounts.Items(0)->Key);
    EXPECT_EQ(applied.MetricsPort, 9155);
  }

  // The file in version control: no secret in it, the password by reference; the file leaves
  // out what it does not change, and what it leaves out of the store goes.
  WriteText(root() + "/home.pw", "from-a-file\n");
  // The password file is named without a folder and lies beside this file. "Home" is listed with a
  // password by reference and no routes, "Work" is not listed at all, and the only destination is
  // given as it is stored.
  WriteText(root() + "/repo.toml", R"([[destination]]
name = "Local"
server = "127.0.0.1"
email = "j@example.org"

[[mailbox]]
name = "Home"
server = "pop.example.org"
security = "tls"
login = "joe"
password_file = "home.pw"
forward_to = "Local"
)");
  // The report counts what the file amounts to: one account changed, "Home", and one removed,
  // "Work". That the password differs is said, but neither the old nor the new one is printed.
  const TRun applied = EXPECT_CTL(0, "config", "apply", root() + "/repo.toml");
  EXPECT_NE(applied.output.find("change mailbox \"Home\":\n    Password: changed"),
            std::string::npos)
      << applied.output;
  EXPECT_NE(applied.output.find("remove mailbox \"Work\""), std::string::npos) << applied.output;
  EXPECT_NE(applied.output.find("1 changed, 1 removed"), std::string::npos) << applied.output;
  EXPECT_EQ(applied.output.find("from-a-file"), std::string::npos);
  TSetup setup;
  setup.Load();
  // The file held the password and a newline; the line end is dropped, as it is for a password on
  // standard input.
  EXPECT_EQ(FindMailbox(setup, "Home")->Password, "from-a-file");
  EXPECT_EQ(FindMailbox(setup, "Work"), nullptr);
}

// A mailbox's leave-on-server values: set changes the ones it names, show tells them, numbers out
// of range are refused, and the configuration file carries them (only those that differ from
// their defaults) both ways.
TEST_F(KestrinctlTest, LeaveOnServerValuesBySetShowAndTheConfigurationFile) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  ASSERT_EQ(Ctl({"mailbox", "add", "Home", "--server", "pop.example.org", "--login", "joe",
                 "--password-stdin", "--forward-to", "Local", "--leave-on-server", "yes",
                 "--delete-after-days", "30"},
                "s3cret\n")
                .exit_code,
            0);
  // Names one of three values; the check below expects the other two as the add stored them,
  // giving yes, 30 and 2048.
  EXPECT_CTL(0, "mailbox", "set", "Home", "--delete-larger-than", "2048");
  // Loads the store anew at each call and returns a copy of the values, since the setup they come
  // from ends with the call.
  const auto stored = [] {
    TSetup setup;
    setup.Load();
    return FindMailbox(setup, "Home")->Keep;
  };
  EXPECT_EQ(stored(), (TKeepOnServer{true, 30, 2048}));
  const json shown = json::parse(EXPECT_CTL(0, "mailbox", "show", "Home", "--json").output);
  EXPECT_EQ(shown["leave_on_server"], true);
  EXPECT_EQ(shown["delete_after_days"], 30);
  EXPECT_EQ(shown["delete_larger_than"], 2048);

  // A negative number, a number above the range and a word: each must be refused and none cut down
  // to a value that fits.
  for (const char* days : {"-1", "36501", "many"}) {
    const TRun refused = Ctl({"mailbox", "set", "Home", "--delete-after-days", days});
    EXPECT_NE(refused.exit_code, 0) << days << refused.output;
  }
  EXPECT_NE(Ctl({"mailbox", "set", "Home", "--leave-on-server", "perhaps"}).exit_code, 0);
  EXPECT_EQ(stored(), (TKeepOnServer{true, 30, 2048})) << "a refused set changes nothing";

  // 0 is the default of this value, so the export that follows must leave the key out, while the
  // two values that differ from their defaults are written.
  EXPECT_CTL(0, "mailbox", "set", "Home", "--delete-after-days", "0");
  const std::string file = root() + "/keep.toml";
  EXPECT_CTL(0, "config", "export", file, "--with-secrets");
  const std::string exported = ReadText(file);
  EXPECT_NE(exported.find("leave_on_server = true"), std::string::npos) << exported;
  EXPECT_NE(exported.find("delete_larger_than = 2048"), std::string::npos) << exported;
  EXPECT_EQ(exported.find("delete_after_days"), std::string::npos) << exported;
  {
    testing::TempRoot empty;
    EXPECT_CTL(0, "config", "apply", file);
    // The key missing from the file comes back as its default, 0, so leaving it out of the export
    // lost nothing.
    EXPECT_EQ(stored(), (TKeepOnServer{true, 0, 2048}));
  }
  std::string off = exported;
  // Swaps the 22 characters of "leave_on_server = true" for another key. The file now says nothing
  // about leaving mail, so that goes back to its default of no, and the days become 7: the store
  // must end as no, 7 and 2048.
  off.replace(off.find("leave_on_server = true"), 22, "delete_after_days = 7");
  WriteText(file, off);
  const TRun applied = EXPECT_CTL(0, "config", "apply", file);
  EXPECT_NE(applied.output.find("Leave messages on the server"), std::string::npos)
      << applied.output;
  EXPECT_EQ(stored(), (TKeepOnServer{false, 7, 2048}));
  // The line lands in the last table of the file. An unknown key is an error, so a misspelt one
  // cannot pass unnoticed and leave its value at the default.
  WriteText(file, exported + "delete_larger_than_typo = 1\n");
  EXPECT_EQ(Ctl({"config", "apply", file}).exit_code, 1);
  std::string negative = exported;
  // The 25 characters of "delete_larger_than = 2048" give way to a negative number, with the rest
  // of the file valid.
  negative.replace(negative.find("delete_larger_than = 2048"), 25, "delete_larger_than = -2");
  WriteText(file, negative);
  const TRun refused = Ctl({"config", "apply", file});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("delete_larger_than must be 0 to"), std::string::npos)
      << refused.output;
  // Still the values of the last apply that succeeded; neither refused file changed part of them.
  EXPECT_EQ(stored(), (TKeepOnServer{false, 7, 2048}));
}

// MaxPerHost, which the window has no control for, is shown by the export with its default and
// set by an apply; a value below 1 is refused, naming its line.
TEST_F(KestrinctlTest, ConfigCarriesMaxPerHost) {
  const TRun shown = EXPECT_CTL(0, "config", "export");
  // The search text includes the line ends on both sides, so 4 cannot be matched by the start of
  // 40.
  EXPECT_NE(shown.output.find("\nmax_per_host = 4\n"), std::string::npos) << shown.output;
  // A file with a settings table and no accounts does as well, here against a store that has none
  // either.
  WriteText(root() + "/hosts.toml", "[settings]\nmax_per_host = 2\n");
  const TRun applied = EXPECT_CTL(0, "config", "apply", root() + "/hosts.toml");
  EXPECT_NE(applied.output.find("max_per_host"), std::string::npos) << applied.output;
  TSetup setup;
  setup.Load();
  EXPECT_EQ(setup.MaxPerHost, 2);
  const TRun again = EXPECT_CTL(0, "config", "export");
  EXPECT_NE(again.output.find("\nmax_per_host = 2\n"), std::string::npos) << again.output;
  WriteText(root() + "/none.toml", "[settings]\nmax_per_host = 0\n");
  const TRun refused = Ctl({"config", "apply", root() + "/none.toml"});
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_NE(refused.output.find(":2: max_per_host must be 1 to 2147483647"), std::string::npos)
      << refused.output;
  TSetup unchanged;
  unchanged.Load();
  EXPECT_EQ(unchanged.MaxPerHost, 2);
}

// A mistake in the file names its line, and nothing is written.
TEST_F(KestrinctlTest, ConfigApplyRefusesABadFileNamingItsLine) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  const std::string good_destination =
      "[[destination]]\nname = \"Local\"\nserver = \"127.0.0.1\"\nemail = \"j@example.org\"\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[settings]\ninterval = \n", ":2: "},
      {"[settings]\ninterval = 5\ncolour = \"red\"\n", ":3: unknown key \"colour\""},
      {"[settings]\ninterval = \"five\"\n", ":2: \"interval\" has the wrong type"},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nlogin = \"joe\"\npassword = \"x\"\n"
                          "forward_to = \"Local\"\n",
       ":6: Data incomplete: Please provide address of POP3 server."},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password = \"x\"\nforward_to = \"Elsewhere\"\n",
       ":11: no destination is named \"Elsewhere\""},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password_file = \"missing.pw\"\nforward_to = \"Local\"\n",
       ":10: cannot read password_file \"missing.pw\""},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "forward_to = \"Local\"\n",
       ":6: Data incomplete: No password provided. Is it correct? (give password or "
       "password_file)"},
      {good_destination + good_destination, ":5: a second destination named \"Local\""},
      {"[[destination]]\nname = \"Other\"\nserver = \"h\"\nemail = \"nobody\"\n",
       ":1: Incomplete data: Please provide valid e-mail address."},
      // A secret's file that blocks the apply, or feeds it without end, is not read.
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password_file = \"/dev/zero\"\nforward_to = \"Local\"\n",
       ":10: cannot read password_file \"/dev/zero\": not a regular file"},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password_file = \"fifo.pw\"\nforward_to = \"Local\"\n",
       ":10: cannot read password_file \"fifo.pw\": not a regular file"},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password_file = \"huge.pw\"\nforward_to = \"Local\"\n",
       ":10: cannot read password_file \"huge.pw\": longer than any secret that can be stored"},
      // A login that would send the server a second command.
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\n"
                          "login = \"joe\\r\\nDELE 1\"\npassword = \"x\"\nforward_to = \"Local\"\n",
       ":6: \"login\" holds a line break"},
      // A route to no destination, or for no address.
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password = \"x\"\nforward_to = \"Local\"\n[[mailbox.route]]\n"
                          "address = \"a@b.example\"\ndestination = \"Gone\"\n",
       ":12: no destination is named \"Gone\""},
      {good_destination + "\n[[mailbox]]\nname = \"Home\"\nserver = \"h\"\nlogin = \"joe\"\n"
                          "password = \"x\"\nforward_to = \"Local\"\n[[mailbox.route]]\n"
                          "address = \"nobody\"\ndestination = \"Local\"\n",
       ":6: Routing: The route \"nobody\" names no address"},
      // A number the store would keep cut to another.
      {"[settings]\ninterval = 4294967297\n", ":2: interval must be 1 to 2147483647"},
  };
  // A FIFO without a writer: a plain open for reading would block, and Ctl with it, so it must be
  // recognised before it is read.
  ASSERT_EQ(mkfifo((root() + "/fifo.pw").c_str(), 0600), 0);
  // 1 MiB of text, an ordinary file that fails by its length alone.
  WriteText(root() + "/huge.pw", std::string(1 << 20, 'a'));
  for (const auto& bad : cases) {
    WriteText(root() + "/bad.toml", bad.text);
    const TRun run = Ctl({"config", "apply", root() + "/bad.toml"});
    EXPECT_EQ(run.exit_code, 1) << bad.text << run.output;
    // The message follows the file's path directly, so the path, the line and the reason are
    // checked as one piece.
    EXPECT_NE(run.output.find(root() + "/bad.toml" + bad.message), std::string::npos)
        << bad.text << "\n"
        << run.output;
    TSetup setup;
    setup.Load();
    EXPECT_EQ(setup.SMTPAccounts.Count(), 1) << bad.text;
    EXPECT_EQ(setup.POP3Accounts.Count(), 0) << bad.text;
    // The interval is still 1, although the row with the unknown key "colour" sets it to 5 one
    // line earlier: a file is either applied whole or not at all. In the last row 4294967297, cut
    // to 32 bits, would be 1 and pass for a valid number.
    EXPECT_EQ(setup.Interval, 1) << bad.text;
  }
  // A path that is no configuration is not read as an empty one, which would remove everything.
  WriteText(root() + "/huge.toml", std::string(17 * 1024 * 1024, '#'));
  // The large file holds 17 MiB of "#", which is one long comment and would be an empty
  // configuration if it were read; the limit is 16777216 bytes, 16 MiB.
  const std::pair<std::string, std::string> not_files[] = {
      {"/dev/zero", "/dev/zero: cannot read the file: not a regular file"},
      {root() + "/fifo.pw", root() + "/fifo.pw: cannot read the file: not a regular file"},
      {root() + "/huge.toml", root() + "/huge.toml: the file is larger than 16777216 bytes"}};
  for (const auto& [path, message] : not_files) {
    const TRun run = Ctl({"config", "apply", path});
    EXPECT_EQ(run.exit_code, 1) << path << run.output;
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    TSetup setup;
    setup.Load();
    // The destination is still there. An apply removes what a file does not list, so reading any
    // of these as empty would have taken it away.
    EXPECT_EQ(setup.SMTPAccounts.Count(), 1) << path;
  }
}

// What becomes of a message refused for good: the mailbox options, show, the configuration
// file's keys both ways, the dialog's check of the address, and status's count of held messages.
TEST_F(KestrinctlTest, HoldRefusedAndNoticeAddressByOptionFileAndStatus) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  ASSERT_EQ(Ctl({"mailbox", "add", "Home", "--server", "pop.example.org", "--security", "tls",
                 "--login", "joe", "--password-stdin", "--forward-to", "Local"},
                "s3cret\n")
                .exit_code,
            0);
  // The defaults: a refused message is not held, and no address gets a notice.
  json shown = json::parse(EXPECT_CTL(0, "mailbox", "show", "Home", "--json").output);
  EXPECT_EQ(shown["hold_refused"], false);
  EXPECT_EQ(shown["notice_address"], "");
  EXPECT_CTL(0, "mailbox", "set", "Home", "--hold-refused", "yes", "--notice-address",
             "postmaster@example.org");
  shown = json::parse(EXPECT_CTL(0, "mailbox", "show", "Home", "--json").output);
  EXPECT_EQ(shown["hold_refused"], true);
  EXPECT_EQ(shown["notice_address"], "postmaster@example.org");
  // A name without a domain, and two addresses where one is meant; both get the sentence that the
  // dialog shows.
  for (const std::string bad : {"postmaster", "a@example.org b@example.org"}) {
    const TRun refused = EXPECT_CTL(1, "mailbox", "set", "Home", "--notice-address", bad);
    EXPECT_NE(refused.output.find(std::string("Notice address: ") + kNoticeAddressText),
              std::string::npos)
        << refused.output;
  }
  // The line break is found before the form of the address is judged, so the message is the one
  // about line breaks and not the one above.
  const TRun broken =
      EXPECT_CTL(1, "mailbox", "set", "Home", "--notice-address", "a@example.org\r\nRCPT TO:<b>");
  EXPECT_NE(broken.output.find("The notice-address holds a line break"), std::string::npos)
      << broken.output;
  TSetup setup;
  setup.Load();
  EXPECT_EQ(FindMailbox(setup, "Home")->NoticeAddress, "postmaster@example.org");

  // The file carries both keys, only while they are set.
  const TRun exported = EXPECT_CTL(0, "config", "export");
  // The output is kept and written to a file below, to bring the values back after they have been
  // cleared.
  EXPECT_NE(exported.output.find("hold_refused = true"), std::string::npos) << exported.output;
  EXPECT_NE(exported.output.find("notice_address = 'postmaster@example.org'"), std::string::npos)
      << exported.output;
  const std::string file = root() + "/held.toml";
  WriteText(file, exported.output);
  // An empty argument clears the address; it is not checked as one, or a notice address could not
  // be taken away again.
  EXPECT_CTL(0, "mailbox", "set", "Home", "--hold-refused", "no", "--notice-address", "");
  const TRun cleared = EXPECT_CTL(0, "config", "export");
  EXPECT_EQ(cleared.output.find("hold_refused"), std::string::npos) << cleared.output;
  EXPECT_EQ(cleared.output.find("notice_address"), std::string::npos) << cleared.output;
  EXPECT_CTL(0, "config", "apply", file);
  TSetup applied;
  applied.Load();
  EXPECT_TRUE(FindMailbox(applied, "Home")->HoldRefused);
  EXPECT_EQ(FindMailbox(applied, "Home")->NoticeAddress, "postmaster@example.org");
  std::string bad = exported.output;
  // Replaces the 22 characters of the address and leaves the quotes around them, so the file stays
  // well-formed and fails by the address alone.
  bad.replace(bad.find("postmaster@example.org"), 22, "nobody");
  WriteText(file, bad);
  const TRun refused = EXPECT_CTL(1, "config", "apply", file);
  EXPECT_NE(refused.output.find(kNoticeAddressText), std::string::npos) << refused.output;

  // Status counts the held messages, in words and in its JSON.
  const TRun none = Ctl({"status", "Home", "--json"});
  // Ctl is used without a check of the exit code, because no service runs in this test and status
  // reports that; the held count is given all the same.
  EXPECT_EQ(json::parse(none.output)["mailboxes"][0]["held"], 0) << none.output;
  EXPECT_EQ(Ctl({"status", "Home"}).output.find("held:"), std::string::npos);
  // Recorded by the test under the mailbox's key, which is how status finds them. Two different
  // ids make two messages.
  TActivity(FindMailbox(applied, "Home")->Key).RecordHeld("uid-1", "554 refused");
  TActivity(FindMailbox(applied, "Home")->Key).RecordHeld("uid-2", "554 refused");
  const TRun two = Ctl({"status", "Home", "--json"});
  EXPECT_EQ(json::parse(two.output)["mailboxes"][0]["held"], 2) << two.output;
  const TRun text = Ctl({"status", "Home"});
  EXPECT_NE(text.output.find("\n  held: 2 messages refused for good, left on the server\n"),
            std::string::npos)
      << text.output;
}

// An LMTP destination by its socket path or over TCP: the protocol's port proposed, the path
// refused where it cannot serve, shown and exported with its protocol, and its Test greeting
// Dovecot's LMTP server with LHLO.
TEST_F(KestrinctlTest, AnLmtpDestinationByItsSocketPath) {
  KESTRIN_REQUIRE_SERVER(testing::DovecotLmtpServer);
  // A real LMTP server, reached both by its socket path and by a TCP port, so that either kind of
  // destination can be tested against it.
  testing::DovecotLmtpServer lmtp;
  lmtp.Start("keep;\n");
  EXPECT_CTL(0, "destination", "add", "Dovecot", "--protocol", "lmtp", "--server",
             lmtp.socket_path(), "--email", "joe@example.org");
  EXPECT_CTL(0, "destination", "add", "Over TCP", "--protocol", "lmtp", "--server", "127.0.0.1",
             "--email", "joe@example.org");
  TSetup setup;
  setup.Load();
  ASSERT_EQ(setup.SMTPAccounts.Count(), 2);
  EXPECT_EQ(setup.SMTPAccounts.Items(0)->Protocol, TDeliveryProtocol::Lmtp);
  // The add named no port. For the destination over TCP the proposed one is 24, in place of the
  // port that SMTP would have got.
  EXPECT_EQ(setup.SMTPAccounts.Items(1)->Port, 24) << "LMTP's port for SMTP's, as the dialog does";
  const json shown = json::parse(EXPECT_CTL(0, "destination", "show", "Dovecot", "--json").output);
  EXPECT_EQ(shown["protocol"], "lmtp");
  const TRun listed = EXPECT_CTL(0, "destination", "list");
  // The list's columns are separated by tabs, and the protocol stands before the server.
  EXPECT_NE(listed.output.find("Dovecot\tlmtp " + lmtp.socket_path() + "\tjoe@example.org"),
            std::string::npos)
      << listed.output;

  const TRun tested = EXPECT_CTL(0, "test", "Dovecot");
  EXPECT_NE(tested.output.find("Testing " + lmtp.socket_path() + "..."), std::string::npos)
      << tested.output;
  EXPECT_NE(tested.output.find("Connected: 220 "), std::string::npos) << tested.output;
  // 24 was only the proposal; the test's server listens on a port of its own, so the destination
  // is pointed there before it is tested.
  EXPECT_CTL(0, "destination", "set", "Over TCP", "--port", std::to_string(lmtp.port()));
  EXPECT_CTL(0, "test", "Over TCP");

  // The first row lacks --protocol, so the path would be an SMTP server. The others change the
  // working destination in one respect each: TLS on a local socket, a protocol that is not known,
  // and a path of 121 bytes, longer than a Unix socket address can hold.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"destination", "add", "Plain", "--server", "/run/dovecot/lmtp", "--email", "j@example.org"},
       "A socket path is a server only for LMTP"},
      {{"destination", "set", "Dovecot", "--security", "tls"},
       "A local socket is reached without TLS"},
      {{"destination", "set", "Dovecot", "--protocol", "imap"},
       "Unknown value for --protocol: imap"},
      {{"destination", "set", "Dovecot", "--server", "/" + std::string(120, 'x')},
       "The socket path cannot be used: a socket path has at most"},
  };
  for (const auto& c : refused) {
    const TRun run = Ctl(c.args);
    EXPECT_EQ(run.exit_code, 1) << Joined(c.args) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }

  // The file says "protocol" only for LMTP, and a file without a port gets LMTP's.
  const TRun exported = EXPECT_CTL(0, "config", "export");
  EXPECT_NE(exported.output.find("protocol = 'lmtp'"), std::string::npos) << exported.output;
  // Added after the export was read, so the file below has one SMTP destination to list among the
  // LMTP ones.
  EXPECT_CTL(0, "destination", "add", "Relay", "--server", "smtp.example.org", "--email",
             "j@example.org");
  // All three destinations are listed, since one left out would be removed. "Relay" has no
  // protocol key, and the loop below expects that to mean SMTP.
  WriteText(root() + "/lmtp.toml",
            "[[destination]]\nname = \"Dovecot\"\nserver = \"" + lmtp.socket_path() +
                "\"\nemail = \"joe@example.org\"\nprotocol = \"lmtp\"\n"
                "\n[[destination]]\nname = \"Over TCP\"\n"
                "server = \"127.0.0.1\"\nemail = \"joe@example.org\"\n"
                "protocol = \"lmtp\"\n"
                "\n[[destination]]\nname = \"Relay\"\n"
                "server = \"smtp.example.org\"\nemail = \"j@example.org\"\n");
  EXPECT_CTL(0, "config", "apply", root() + "/lmtp.toml");
  TSetup applied;
  applied.Load();
  for (const TSMTPAccount& destination : applied.SMTPAccounts)
    EXPECT_EQ(destination.Protocol,
              destination.Name == "Relay" ? TDeliveryProtocol::Smtp : TDeliveryProtocol::Lmtp)
        << destination.Name;
  WriteText(root() + "/smtp-path.toml",
            "[[destination]]\nname = \"Dovecot\"\nserver = \"/run/dovecot/lmtp\"\n"
            "email = \"joe@example.org\"\nprotocol = \"smtp\"\n");
  const TRun bad = Ctl({"config", "apply", root() + "/smtp-path.toml"});
  EXPECT_EQ(bad.exit_code, 1) << bad.output;
  EXPECT_NE(bad.output.find("smtp-path.toml:1: Incomplete data: A socket path is a server only "
                            "for LMTP"),
            std::string::npos)
      << bad.output;
}

// Control characters are refused in any field that reaches a mail server or a terminal, while
// bytes that are merely not UTF-8 are accepted and must not break the JSON output.
TEST_F(KestrinctlTest, FieldsThatWouldBreakALineOrATerminalAreRefusedAndJsonTakesAnyByte) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  // The password with a NUL comes through standard input, since an argument ends at its first NUL.
  // Its length of 4 is given because the literal alone would stop after "x". The third row hides a
  // terminal's escape character in a name.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string field;
  } refused[] = {
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe\r\nDELE 1", "--password-stdin",
        "--forward-to", "Local"},
       "x\n",
       "login"},
      {{"mailbox", "add", "Home", "--server", "h", "--login", "joe", "--password-stdin",
        "--forward-to", "Local"},
       std::string("x\0y\n", 4),
       "password"},
      {{"destination", "add", "Bad\x1b[2JName", "--server", "h", "--email", "j@example.org"},
       "",
       "name"},
      {{"destination", "set", "Local", "--server", "h\nx"}, "", "server"},
  };
  for (const auto& bad : refused) {
    const TRun run = Ctl(bad.args, bad.input);
    EXPECT_EQ(run.exit_code, 1) << Joined(bad.args) << run.output;
    // One sentence serves every such character, the NUL and the escape included, with the field's
    // name in front.
    EXPECT_NE(run.output.find("The " + bad.field + " holds a line break"), std::string::npos)
        << run.output;
  }
  TSetup setup;
  setup.Load();
  EXPECT_EQ(setup.POP3Accounts.Count(), 0);
  ASSERT_EQ(setup.SMTPAccounts.Count(), 1);
  // The refused set left the server's address as it was.
  EXPECT_EQ(setup.SMTPAccounts.Items(0)->Server, "127.0.0.1");

  // A name typed on a Latin-1 terminal is no UTF-8: the JSON forms print it, with U+FFFD.
  EXPECT_CTL(0, "destination", "add", "Caf\xe9", "--server", "127.0.0.1", "--email",
             "j@example.org");
  // The byte E9 alone is no valid UTF-8. The mailbox gets the same name as the destination, so
  // that the JSON of status has to print one too.
  ASSERT_EQ(Ctl({"mailbox", "add", "Caf\xe9", "--server", "h", "--login", "joe", "--password-stdin",
                 "--forward-to", "Local"},
                "x\n")
                .exit_code,
            0);
  // With no service running status exits with kStatusNotRunning, but its JSON is complete and is
  // checked like the others.
  const struct {
    std::vector<std::string> args;
    int exit_code;
  } shown[] = {{{"destination", "list", "--json"}, 0},
               {{"destination", "show", "Caf\xe9", "--json"}, 0},
               {{"status", "--json"}, kStatusNotRunning}};
  for (const auto& [args, exit_code] : shown) {
    const TRun run = Ctl(args);
    EXPECT_EQ(run.exit_code, exit_code) << Joined(args) << run.output;
    // EF BF BD is U+FFFD in UTF-8, put in place of the one byte that could not be decoded.
    EXPECT_NE(run.output.find("\"Caf\xEF\xBF\xBD\""), std::string::npos) << run.output;
  }
}

// Two mailboxes of one name, as the window may save them: no command picks one of them.
TEST_F(KestrinctlTest, ANameTwoAccountsShareIsRefusedNotTakenForTheFirst) {
  EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email", "j@example.org");
  // The tool refuses a second account of the same name, so each mailbox is first added under its
  // server's name and the two are renamed together below.
  for (const char* server : {"pop.one.example", "pop.two.example"})
    ASSERT_EQ(Ctl({"mailbox", "add", server, "--server", server, "--login", "joe",
                   "--password-stdin", "--forward-to", "Local"},
                  "x\n")
                  .exit_code,
              0);
  {
    // Renamed through TSetup, which stores the accounts without the tool's check for a name in
    // use.
    TSetup setup;
    setup.Load();
    for (TPOP3Account& mailbox : setup.POP3Accounts) mailbox.Name = "Twin";
    setup.Save();
  }
  // Commands that remove, change, show and run. Picking the first match would do harm in the first
  // two and mislead in the others.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mailbox", "remove", "Twin"},
        std::vector<std::string>{"mailbox", "set", "Twin", "--server", "elsewhere.example"},
        std::vector<std::string>{"mailbox", "show", "Twin"},
        std::vector<std::string>{"run", "Twin"}}) {
    const TRun run = Ctl(args);
    EXPECT_EQ(run.exit_code, 1) << Joined(args) << run.output;
    EXPECT_NE(run.output.find("More than one mailbox is named \"Twin\""), std::string::npos)
        << run.output;
  }
  TSetup setup;
  setup.Load();
  // Collected as a set, since the order does not matter: both servers must be left, and neither
  // may have become "elsewhere.example".
  std::set<std::string> servers;
  for (const TPOP3Account& mailbox : setup.POP3Accounts) servers.insert(mailbox.Server);
  EXPECT_EQ(servers, (std::set<std::string>{"pop.one.example", "pop.two.example"}));
}

// kestrinctl running beside the test: its standard input written, its output read as it comes.
class TChild {
 public:
  // Starts the tool with a pipe on each side and returns at once, unlike Ctl, which waits for the
  // end. This is for commands that must be answered or interrupted while they run.
  explicit TChild(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Every end closes on exec, and only the copies made by dup2 stay open. The tool therefore
    // holds no spare write end of its own input or output that would hide an end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    FPid = fork();
    if (FPid == 0) {
      setsid();
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char*> argv{const_cast<char*>(KESTRINCTL)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(KESTRINCTL, argv.data());
      _exit(127);
    }
    // The child's ends are closed here, so that the end of the output is seen as soon as the tool
    // exits.
    close(in[0]);
    close(out[1]);
    FInput = UniqueFd(in[1]);
    FOutput = UniqueFd(out[0]);
  }
  ~TChild() {
    // For a test that ends early: the tool is killed and reaped. Once Wait has reaped it, the
    // process id may belong to another process and must not be signalled, which is what FDone
    // guards.
    if (FPid > 0 && !FDone) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  // The output until it holds `text` or a minute passed; what was read.
  std::string ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The search covers everything read so far, so a text that came with an earlier read is found
    // at once, and a caller must wait for texts that have not been printed before.
    while (FRead.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{FOutput.get(), POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is looked at even while the tool prints
      // nothing.
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(FOutput.get(), buffer, sizeof buffer);
      // The end of the output, or an error: nothing more will come, so what has been read is
      // returned without the text.
      if (got <= 0) break;
      FRead.append(buffer, static_cast<std::size_t>(got));
    }
    return FRead;
  }
  void Write(const std::string& text) {
    EXPECT_EQ(write(FInput.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Signal(int signal) { kill(FPid, signal); }
  // Its exit code once it ended (within a minute, else it is killed), with the rest of its output.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // Asks without blocking, so the deadline can be applied. After a kill the loop goes round
    // again until the process has been reaped, and the result is then 137, 128 plus SIGKILL's 9.
    while (waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) kill(FPid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FDone = true;
    ReadUntil("\x01");  // the rest, up to the end of the output
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return FRead; }

 private:
  pid_t FPid = -1;
  bool FDone = false;
  UniqueFd FInput, FOutput;
  std::string FRead;
};

// The address a provider's page sends the browser to: one GET, the redirect not followed.
std::string RedirectOf(const std::string& url, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The provider's certificate is checked against the test's own authority, which the system does
  // not know.
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Drops the page's body, which would otherwise go to standard output. It must report the full
  // size, as libcurl takes a smaller number for a failed write. The plus sign turns the lambda
  // into a function pointer, which a variadic function such as curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  std::string location;
  if (curl_easy_perform(curl) == CURLE_OK) {
    char* redirect = nullptr;
    // libcurl does not follow redirects unless told to, and gives the address it would have gone
    // to. The text belongs to the handle, so it is copied before the handle is cleaned up.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect) location = redirect;
  }
  curl_easy_cleanup(curl);
  return location;
}

// One GET of a plain http address on loopback (the browser coming back); the status.
long Get(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  // Stays 0 when the request itself failed, which no HTTP answer can give.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// Adds an OAuth provider and a mailbox "Work" that uses it. The mailbox starts out with the
// refresh token "rt-before", so each test can tell a sign-in that was replaced from one that was
// left alone.
class KestrinctlSignInTest : public KestrinctlTest {
 protected:
  void SetUp() override {
    // The provider starts first, since its address and its certificate file are needed by the
    // steps below.
    tokens_.Start();
    tokens_.RegisterClient("kestrin-app");
    // One second between polls keeps the tests short, while the gaps remain long enough to
    // measure.
    tokens_.SetDeviceInterval(1);
    // Held by pointer because the certificate file is known only after the start. It has to be in
    // place before any sign-in, as the tools started by the tests reach the provider over TLS.
    trust_ = std::make_unique<testing::ScopedTrust>(tokens_.ca_file());
    EXPECT_CTL(0, "destination", "add", "Local", "--server", "127.0.0.1", "--email",
               "j@example.org");
    EXPECT_CTL(0, "mailbox", "add", "Work", "--server", "pop.example.org", "--security", "tls",
               "--login", "kestrin", "--auth", "oauth2", "--provider", "custom", "--authorize-url",
               tokens_.url() + "/authorize", "--token-url", tokens_.url() + "/token", "--scopes",
               "mail offline_access", "--client-id", "kestrin-app", "--forward-to", "Local");
    // A sign-in from before, which only a new one replaces.
    TSetup setup;
    setup.Load();
    setup.POP3Accounts.Items(0)->OAuthRefreshToken = "rt-before";
    setup.Save();
  }
  // Read from the store each time, because it is another process that changes it. The first item
  // is the one mailbox that SetUp added.
  static std::string StoredToken() {
    TSetup setup;
    setup.Load();
    return setup.POP3Accounts.Items(0)->OAuthRefreshToken;
  }
  std::string DeviceUrl() const { return tokens_.url() + "/device"; }

  testing::TokenService tokens_;
  std::unique_ptr<testing::ScopedTrust> trust_;
};

// The device authorization grant: the code and address printed, the polls at the provider's
// interval, slow_down honoured, each refusal in words with the stored sign-in left as it was.
TEST_F(KestrinctlSignInTest, DeviceCodeIsPolledAsTheProviderAsksAndEachRefusalSaysWhy) {
  const struct {
    const char* script;
    int exit_code;
    const char* says;
  } cases[] = {
      {"pending,slow_down,success", 0, "Signed in: \"Work\" can log in now."},
      {"pending,expired", 1, "The code expired before the sign-in of kestrin was completed"},
      {"denied", 1, "The sign-in of kestrin was refused at 127.0.0.1"},
  };
  for (const auto& c : cases) {
    tokens_.SetDeviceScript(c.script);
    // The provider's count runs on through all the rows, so a row's own polls begin at this index.
    const int polls_before = tokens_.device_polls();
    const TRun run = Ctl({"sign-in", "Work", "--device-url", DeviceUrl()});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.script << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.script << "\n" << run.output;
    EXPECT_NE(run.output.find("open " + tokens_.url() +
                              "/device/verify on any device and enter the code "),
              std::string::npos)
        << run.output;
    if (c.exit_code == 0) {
      EXPECT_NE(StoredToken(), "rt-before");
      EXPECT_TRUE(StoredToken().starts_with("rt-")) << "the provider's refresh token is stored";
      // The script makes three polls and so two gaps, in milliseconds: about 1000 from "pending"
      // to "slow_down", and about 6000 from there to "success". The second must exceed the first
      // by the five seconds that slow_down adds; 4500 and 900 leave room for timing. This row runs
      // first, so its gaps start at index 0.
      const std::vector<int> gaps = tokens_.DeviceGaps();
      ASSERT_GE(gaps.size(), static_cast<std::size_t>(polls_before + 2));
      // After slow_down the interval grows by five seconds.
      EXPECT_GE(gaps[polls_before + 1], gaps[polls_before] + 4500);
      EXPECT_GE(gaps[polls_before], 900) << "polled at the provider's interval";
      // The old token is put back, so the refusals in the next rows can be seen to leave it alone.
      TSetup setup;
      setup.Load();
      setup.POP3Accounts.Items(0)->OAuthRefreshToken = "rt-before";
      setup.Save();
    } else {
      EXPECT_EQ(StoredToken(), "rt-before") << c.script;
    }
  }
  // The change of client drops the stored sign-in. The provider has not registered this id, so it
  // refuses before any code is shown.
  EXPECT_CTL(0, "mailbox", "set", "Work", "--client-id", "nobody-knows");
  const TRun unknown = EXPECT_CTL(1, "sign-in", "Work", "--device-url", DeviceUrl());
  EXPECT_NE(unknown.output.find("127.0.0.1 refused the client id nobody-knows"), std::string::npos)
      << unknown.output;
}

// An interval or a lifetime past what the clock can count (3e10 seconds, 3e19 nanoseconds) is
// held within a day: a lifetime that long lets the sign-in go on at the interval, an interval
// that long is longer than the code lives (refused at once, without a poll).
TEST_F(KestrinctlSignInTest, AnIntervalOrLifetimeBeyondTheClockIsHeldWithinADay) {
  // In nanoseconds this is 3e19, more than the 9.2e18 that a signed 64-bit count can hold, so a
  // plain conversion would overflow.
  constexpr long long kBeyondTheClock = 30'000'000'000LL;
  tokens_.SetDeviceScript("success");
  tokens_.SetDeviceExpiresIn(kBeyondTheClock);
  const TRun lasting = Ctl({"sign-in", "Work", "--device-url", DeviceUrl()});
  EXPECT_EQ(lasting.exit_code, 0) << lasting.output;
  EXPECT_TRUE(StoredToken().starts_with("rt-")) << lasting.output;

  tokens_.SetDeviceScript("pending");
  // The lifetime is now an ordinary 600 seconds and the interval the excessive one. Even held to a
  // day, the interval is longer than the code lives, so the first poll would come too late and the
  // tool gives up at once.
  tokens_.SetDeviceExpiresIn(600);
  tokens_.SetDeviceInterval(kBeyondTheClock);
  const int polls_before = tokens_.device_polls();
  const TRun endless = Ctl({"sign-in", "Work", "--device-url", DeviceUrl()});
  EXPECT_EQ(endless.exit_code, 1) << endless.output;
  EXPECT_NE(endless.output.find("No sign-in of kestrin came before the code expired"),
            std::string::npos)
      << endless.output;
  EXPECT_EQ(tokens_.device_polls(), polls_before) << "no poll without the provider's pause";
}

// Ctrl+C while the provider waits for the user: the wait ends at once and the stored sign-in
// stays as it was.
TEST_F(KestrinctlSignInTest, CtrlCLeavesTheStoredSignInAsItWas) {
  tokens_.SetDeviceScript("pending");
  TChild child({"sign-in", "Work", "--device-url", DeviceUrl()});
  // This text ends the instructions, so the tool has shown its code and is about to wait.
  child.ReadUntil("Ctrl+C cancels it.");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The signal is held back until the provider has counted a poll, so it meets the tool in the
  // middle of its wait and not during its start.
  while (tokens_.device_polls() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child.Signal(SIGINT);
  // 130 is 128 plus SIGINT's 2. A process simply killed by the signal would give the same number
  // here, so the message checked below is what shows that the tool ended the sign-in itself.
  EXPECT_EQ(child.Wait(), 130) << child.output();
  EXPECT_NE(child.output().find("Sign-in cancelled: the stored sign-in of \"Work\" is as it was."),
            std::string::npos)
      << child.output();
  EXPECT_EQ(StoredToken(), "rt-before");
}

// The loopback redirect with PKCE where no device code is offered: the address printed, and the
// redirect taken from a browser on this machine or pasted back from one elsewhere.
// What reaches the loopback port before the browser: nothing, a client that says nothing, or
// one that sends an endless line. Neither keeps the real answer out.
enum class TIntruder { None, Silent, EndlessLine };

// Connects to the loopback port the sign-in names in its output; sends an endless line if asked.
UniqueFd Intrude(const std::string& shown, TIntruder intruder) {
  // An empty descriptor: callers can store the result without asking which kind it was.
  if (intruder == TIntruder::None) return UniqueFd();
  const std::string prefix = "begins with http://127.0.0.1:";
  const std::size_t at = shown.find(prefix);
  if (at == std::string::npos) return UniqueFd();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // stoi stops at the first character that is no digit, so whatever follows the port in the
  // printed address does not matter.
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(shown.substr(at + prefix.size()))));
  UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (intruder == TIntruder::EndlessLine) {
    const std::string junk(64 * 1024, 'x');
    // Sent without waiting, since the tool may stop reading long before 64 KiB, and without
    // SIGPIPE, which would end the test if the tool closed the connection. How much was taken is
    // of no interest.
    send(socket_fd.get(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // The connection lasts as long as the caller keeps the descriptor; dropping the result would
  // close it and end the intrusion.
  return socket_fd;
}

TEST_F(KestrinctlSignInTest, BrowserSignInTakesTheRedirectAtTheLoopbackPortOrPasted) {
  const struct {
    const char* label;
    bool pasted;
    bool refuse;
    TIntruder intruder;
    // One unless a row says otherwise. For TIntruder::None the count has no effect, since Intrude
    // then opens nothing.
    int intruders = 1;
  } cases[] = {{"pasted", true, false, TIntruder::None},
               {"loopback", false, false, TIntruder::None},
               {"refused", true, true, TIntruder::None},
               {"pasted after a silent client", true, false, TIntruder::Silent},
               {"loopback after an endless line", false, false, TIntruder::EndlessLine},
               // Each held the port for ten seconds in turn: the browser's redirect waited past
               // its own time.
               {"loopback after eight silent clients", false, false, TIntruder::Silent, 8}};
  for (const auto& c : cases) {
    tokens_.SetRefuseConsent(c.refuse);
    // Read anew for each row: every sign-in that succeeds stores another token, so the comparison
    // has to be with the one just before this row.
    const std::string before = StoredToken();
    TChild child({"sign-in", "Work"});
    const std::string shown = child.ReadUntil("Ctrl+C cancels it.");
    const std::size_t at = shown.find(tokens_.url() + "/authorize?");
    ASSERT_NE(at, std::string::npos) << c.label << "\n" << shown;
    // The address reaches from the provider's URL to the end of its line and carries this
    // sign-in's own state and challenge.
    const std::string address = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_NE(address.find("code_challenge_method=S256"), std::string::npos) << address;
    // A pasted address of another sign-in is said so, and the wait goes on.
    child.Write("http://127.0.0.1:9/?code=forged&state=not-this-one\n");
    // Waits until the forged address has been turned down, so that the real one, written later, is
    // read as a new line.
    child.ReadUntil("its state differs");
    // The descriptors live to the end of the row, so the intruders are still connected when the
    // browser's request arrives.
    std::vector<UniqueFd> intruders;
    for (int n = 0; n < c.intruders; ++n) intruders.push_back(Intrude(shown, c.intruder));
    // Plays the browser at the provider's page, which answers with the address on the loopback
    // port, code and state included.
    const std::string redirect = RedirectOf(address, tokens_.ca_file());
    ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << c.label << " " << redirect;
    // The same address goes one of two ways: typed back into the tool, as from a browser on
    // another machine, or requested from the loopback port, where the tool itself must answer with
    // 200.
    if (c.pasted)
      child.Write(redirect + "\n");
    else
      EXPECT_EQ(Get(redirect), 200) << c.label;
    const int exit_code = child.Wait();
    if (c.refuse) {
      EXPECT_EQ(exit_code, 1) << child.output();
      EXPECT_NE(child.output().find("was refused"), std::string::npos) << child.output();
      EXPECT_EQ(StoredToken(), before);
    } else {
      EXPECT_EQ(exit_code, 0) << c.label << "\n" << child.output();
      // The token must be the provider's and must differ from the one before, or a sign-in that
      // stored nothing would pass from the second success on.
      EXPECT_TRUE(StoredToken().starts_with("rt-") && StoredToken() != before) << c.label;
    }
    EXPECT_EQ(child.output().find("code-"), std::string::npos) << "no code is shown";
  }
}

// A shared mailbox routed from the command line: routes added, refused, listed, tested and
// removed with kestrinctl, then the real service sends its message where the routes say.
TEST_F(KestrinctlTest, RoutesSetFromTheCommandLineSendTheServicesMailByRecipient) {
  KESTRIN_REQUIRE_SERVER(testing::DovecotServer);
  KESTRIN_REQUIRE_SERVER(testing::SmtpServer);
  // Two Delivered-To lines stand for one message that reached the shared mailbox for two people.
  // The same headers serve the real message and the file given to route test.
  const std::string headers =
      "Delivered-To: alice@home.example\r\nDelivered-To: dev@team.example\r\n"
      "From: a@example.org\r\nSubject: one\r\n\r\n";
  testing::DovecotServer pop3;
  pop3.AddMessage(headers + "body\r\n");
  pop3.Start();
  testing::SmtpServer first, second;
  first.Start();
  second.Start();
  // "Post" and "Alice" share the first server and "Team" has the second, so the server alone tells
  // Team's mail, while Alice's and Post's are told apart by the recipient.
  for (const auto& [name, smtp, email] : {std::tuple{"Post", &first, "postmaster@home.example"},
                                          std::tuple{"Alice", &first, "alice@dest.example"},
                                          std::tuple{"Team", &second, "team@dest.example"}})
    EXPECT_CTL(0, "destination", "add", name, "--server", "127.0.0.1", "--port",
               std::to_string(smtp->port()), "--email", email);
  ASSERT_EQ(Ctl({"mailbox", "add", "Office", "--server", pop3.address(), "--port",
                 std::to_string(pop3.port()), "--login", pop3.user(), "--password-stdin",
                 "--forward-to", "Post", "--route-by-recipient", "yes"},
                pop3.password() + "\n")
                .exit_code,
            0);
  EXPECT_CTL(0, "mailbox", "route", "add", "Office", "alice@home.example", "Alice");
  EXPECT_CTL(0, "mailbox", "route", "add", "Office", "@team.example", "Post");
  // A second rule for an address replaces the first.
  const TRun replaced =
      EXPECT_CTL(0, "mailbox", "route", "add", "Office", "@Team.example", "Team", "--rewrite");
  // The address is compared without regard to case: "@Team.example" takes the place of
  // "@team.example", and the output speaks of a change and not of an addition.
  EXPECT_NE(replaced.output.find("changed"), std::string::npos) << replaced.output;
  const TRun bad = EXPECT_CTL(1, "mailbox", "route", "add", "Office", "alice", "Alice");
  EXPECT_NE(bad.output.find("names no address"), std::string::npos) << bad.output;
  EXPECT_CTL(1, "mailbox", "route", "add", "Office", "x@home.example", "Nowhere");
  // Removing a route that does not exist is an error and not a silent success.
  EXPECT_CTL(1, "mailbox", "route", "remove", "Office", "nobody@home.example");
  // A destination a route names stays until the route goes.
  const TRun kept = EXPECT_CTL(1, "destination", "remove", "Alice");
  EXPECT_NE(kept.output.find("\"Office\" forward or route mail to"), std::string::npos)
      << kept.output;
  // The replaced rule keeps its place in the list and shows the new spelling, the new destination
  // and the rewrite flag; the refused commands above left no trace.
  EXPECT_EQ(json::parse(EXPECT_CTL(0, "mailbox", "route", "list", "Office", "--json").output),
            json::parse(R"([{"address":"alice@home.example","destination":"Alice","rewrite":false},
                            {"address":"@Team.example","destination":"Team","rewrite":true}])"));
  const json shown = json::parse(EXPECT_CTL(0, "mailbox", "show", "Office", "--json").output);
  EXPECT_EQ(shown["route_by_recipient"], true);
  // The headers looked at when none were chosen, in their order.
  EXPECT_EQ(shown["recipient_headers"], "Delivered-To X-Original-To Envelope-To X-Envelope-To");
  EXPECT_EQ(shown["routes"].size(), 2u);

  const std::string file = root() + "/message.eml";
  WriteText(file, headers + "body\r\n");
  const TRun tested = EXPECT_CTL(0, "mailbox", "route", "test", "Office", file);
  EXPECT_EQ(tested.output,
            "This message would go to Alice (alice@home.example) and Team (team@dest.example).\n");
  const TRun typed = Ctl({"mailbox", "route", "test", "Office", "-"}, "zed@home.example\n");
  EXPECT_EQ(typed.output, "This message would go to Post (postmaster@home.example).\n");

  TService service;
  ASSERT_TRUE(service.Start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Waits until both servers have a message, as the two deliveries do not end at the same moment.
  while ((first.Messages().empty() || second.Messages().empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Exactly one message each, so Alice's copy was not joined by one for "Post" on the same server.
  ASSERT_EQ(first.Messages().size(), 1u);
  ASSERT_EQ(second.Messages().size(), 1u);
  EXPECT_EQ(first.Messages()[0].recipients, std::vector<std::string>{"alice@home.example"});
  EXPECT_EQ(second.Messages()[0].recipients, std::vector<std::string>{"team@dest.example"});
  // The message leaves the mailbox only after it has been sent, so its removal gets a wait of its
  // own.
  const auto emptied = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pop3.Mailbox().empty() && std::chrono::steady_clock::now() < emptied)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pop3.Mailbox().empty());
}

}  // namespace
}  // namespace kestrin
