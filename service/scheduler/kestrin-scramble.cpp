// kestrin-scramble: prints the stored form of a mailbox's login or password, for setting up a
// mailbox with kestrin-reg before the management window is at hand.
//
//   kestrin-reg add 'HKLM\Software\Orvanta\Kestrin\Setup\POP3\<key>' -v Password -t REG_SZ
//       -d "$(kestrin-scramble 'the password')"      (one command line)
//
// Exit code 0, or 2 with the usage on standard error when not given exactly one text.
#include <iostream>

#include "common/u_Security.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: kestrin-scramble TEXT\n"
                 "Prints TEXT in the scrambled form in which a mailbox's Login and Password are\n"
                 "stored (a fresh form on every call; every form reads back as TEXT).\n";
    return 2;
  }
  std::cout << kestrin::TextToHex(kestrin::ScrambleText(argv[1])) << '\n';
  return 0;
}
