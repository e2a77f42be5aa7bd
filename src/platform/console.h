#pragma once
// What a console program needs from the system: its arguments as UTF-8 and the kind of its
// standard output.
#include <string>
#include <vector>

namespace bf {

// The arguments after the program name, as UTF-8. On Windows they come from the wide
// command line: main's argv holds only what the ANSI code page can spell.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// True when standard output is a terminal (a console window on Windows).
bool standard_output_is_terminal();
// True when standard input is one: someone there can answer a question.
bool standard_input_is_terminal();

// Makes the console show UTF-8 output as text (Windows); nothing to do on Linux.
void use_utf8_console();

}  // namespace bf
