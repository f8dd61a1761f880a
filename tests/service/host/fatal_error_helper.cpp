// Ends the way the service program ends on a fatal error. Installs the fatal-error hook for a
// service object named KestrinSvc, prints the address of the function that is about to fail on
// standard output, and lets the failure named by its argument happen:
//   custom     kestrin::testing::EBoom("disk on fire") reaches the top of the main thread
//   logic      std::logic_error("already ends.") reaches the top of the main thread
//   int        the integer 42 reaches the top of the main thread
//   long       a std::runtime_error with a message of 2000 "x" reaches the top of the main thread
//   terminate  std::terminate is called with no exception
//   thread     EBoom("disk on fire") escapes a second thread
// Returns 3 for an unknown argument and 0 when the failure did not end the process.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/host/u_Service.h"
#include "service/host/u_events.h"

namespace kestrin::testing {

using kestrin::TService;

struct EBoom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[gnu::noinline]] void ThrowCustom() { throw EBoom("disk on fire"); }
[[gnu::noinline]] void ThrowLogic() { throw std::logic_error("already ends."); }
[[gnu::noinline]] void ThrowInt() { throw 42; }
[[gnu::noinline]] void ThrowLong() { throw std::runtime_error(std::string(2000, 'x')); }
[[gnu::noinline]] void CallTerminate() { std::terminate(); }

class TIdleService : public TService {
 public:
  using TService::TService;
  void ServiceExecute() override {}
};

}  // namespace kestrin::testing

int main(int argc, char** argv) {
  namespace t = kestrin::testing;
  const struct {
    const char* name;
    void (*fail)();
    bool in_thread;
  } cases[] = {
      {"custom", t::ThrowCustom, false},
      {"logic", t::ThrowLogic, false},
      {"int", t::ThrowInt, false},
      {"long", t::ThrowLong, false},
      {"terminate", t::CallTerminate, false},
      {"thread", t::ThrowCustom, true},
  };
  for (const auto& c : cases) {
    if (argc != 2 || std::strcmp(argv[1], c.name) != 0) continue;
    t::TIdleService service("KestrinSvc", "Kestrin", 2, false);
    kestrin::InstallFatalErrorHook(service);
    std::printf("%p\n", reinterpret_cast<void*>(c.fail));
    std::fflush(stdout);
    if (c.in_thread)
      std::thread(c.fail).join();
    else
      c.fail();
    return 0;
  }
  return 3;
}
