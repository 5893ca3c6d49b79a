#include <cstdio>
#include <variant>

#include "cli.h"
#include "lib.h"

int main(int argc, char** argv) {
  auto parsed = tivok::parse_cli(argc, argv);
  if (auto* exit = std::get_if<tivok::CliExit>(&parsed)) {
    std::fputs(exit->message.c_str(), exit->to_stdout() ? stdout : stderr);
    return exit->code;
  }
  return tivok::run_app(std::get<tivok::CliArgs>(std::move(parsed)));
}
