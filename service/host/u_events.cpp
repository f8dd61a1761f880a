#include "service/host/u_events.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/class_name.h"
#include "platform/eventlog/eventlog.h"
#include "service/host/u_CommandLine.h"

namespace kestrin {

namespace {

std::atomic<const TService*> gHookService{nullptr};

// How many frames the hook looks through for the failing code.
constexpr int kMaxFrames = 64;

// The file name of the executable or shared object that holds the address.
std::string ModuleName(const void* address) {
  Dl_info info{};
  link_map* module = nullptr;
  std::string path;
  if (address && dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
      module && module->l_name[0] != '\0')
    path = module->l_name;
  // The main program has no name of its own in the loader's list; it is the running executable.
  if (path.empty()) path = ParamStr(0);
  if (path.empty()) return "unknown";
  return path.substr(path.find_last_of('/') + 1);
}

// The load address of the module that holds an address; nullptr when it lies in none.
const void* ModuleBase(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Whether the address lies in the C++ runtime's throw, unwind and terminate machinery: the
// modules of std::terminate, of __cxa_throw as this program reaches it (a sanitizer may put a
// module of its own in between) and of the unwinder.
bool InRuntime(const void* address) {
  const void* base = ModuleBase(address);
  if (!base) return false;
  for (const void* mark : {reinterpret_cast<const void*>(&std::terminate),
                           reinterpret_cast<const void*>(&abi::__cxa_throw),
                           reinterpret_cast<const void*>(&_Unwind_RaiseException)})
    if (ModuleBase(mark) == base) return true;
  return false;
}

// The code that threw or called std::terminate. From the top, the stack holds whatever the frame
// walk adds itself, the hook's own frames, the runtime's, and then the failing code. An uncaught
// exception leaves the thrower's frames in place, since no handler was found to unwind to. When
// the frames do not show this shape (the runtime linked into the program itself), the fallback
// is taken.
const void* FailingAddress(const void* fallback) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const void* hook = ModuleBase(reinterpret_cast<const void*>(&FailingAddress));
  if (InRuntime(reinterpret_cast<const void*>(&FailingAddress))) return fallback;
  int i = 0;
  while (i < count && ModuleBase(frames[i]) != hook) ++i;
  while (i < count && ModuleBase(frames[i]) == hook) ++i;
  if (i == count || !InRuntime(frames[i])) return fallback;
  while (i < count && InRuntime(frames[i])) ++i;
  if (i == count) return fallback;
  // A return address points after the call; one byte back lies inside it.
  return static_cast<const char*>(frames[i]) - 1;
}

[[noreturn]] void OnTerminate() {
  FatalErrorHook(std::current_exception(), FailingAddress(__builtin_return_address(0)));
}

}  // namespace

std::string FatalErrorText(const std::string& className, const std::string& module,
                           const void* address, const std::string& message) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFu));
  std::string text =
      "Exception " + className + " in module " + module + " at " + hex + ".\n" + message;
  if (!message.empty() && message.back() != '.') text += '.';
  if (text.size() > kMaxFatalErrorText) text.resize(kMaxFatalErrorText);
  return text;
}

void FatalErrorHook(std::exception_ptr error, const void* address) noexcept {
  try {
    std::string className = "std::terminate";
    std::string message;
    if (!error) {
      message = "terminate called without an active exception";
    } else {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        className = platform::ClassName(typeid(e));
        message = e.what();
      } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        className = type ? platform::ClassName(*type) : "unknown";
      }
    }
    if (const TService* service = gHookService.load())
      service->LogEvent(FatalErrorText(className, ModuleName(address), address, message),
                        platform::EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
  } catch (...) {
    // The process ends below whatever went wrong while reporting.
  }
  _exit(1);
}

void InstallFatalErrorHook(const TService& service) {
  gHookService.store(&service);
  std::set_terminate(OnTerminate);
}

}  // namespace kestrin
