// The program's command line, kept as the runtime keeps it for the console commands.
//
// SetCommandLine(argc, argv): records the arguments; the program entry calls it first.
// ParamCount(): the number of arguments after the program's own name.
// ParamStr(i): argument i; 0 is the program's full file name (the running executable, whatever
//   name it was started under); "" for an index out of range.
// Set once on the main thread before any other use; read from any thread afterwards.
#pragma once

#include <string>
#include <vector>

namespace kestrin {

void SetCommandLine(int argc, const char* const* argv);
int ParamCount();
std::string ParamStr(int index);

}  // namespace kestrin
