/*
 * Splits the process's wide command line into narrow arguments, and asks the C runtime whether the
 * standard streams are terminals.
 */
#include "platform/console.h"

#include <windows.h>

#include <shellapi.h>

#include <io.h>
#include <cstdio>

#include "platform/windows_support.h"

namespace bf {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc >= 1) out.assign(argv + 1, argv + argc);
    return out;
  }
  // Starts at 1 to skip the program name: a count of 3 gives two arguments. The strings share one
  // block with the pointer array, so it is freed once, after the loop.
  for (int i = 1; i < count; ++i) out.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

bool standard_output_is_terminal() {
  return ::_isatty(::_fileno(stdout)) != 0;
}

bool standard_input_is_terminal() {
  return ::_isatty(::_fileno(stdin)) != 0;
}

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace bf
