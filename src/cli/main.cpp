#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  bf::use_utf8_console();
  std::vector<std::string> args = bf::utf8_arguments(argc, argv);
  return bf::cli::run_cli(args, std::cout, std::cerr, bf::standard_output_is_terminal());
}
