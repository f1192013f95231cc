// The other end of the platform tests:
//   args A B ...        prints each argument on a line of its own
//   env NAME            prints NAME's value, or "<unset>"
//   exit N              prints "out" and "err" on the two streams, exits N
//   sleep S             sleeps S seconds, then prints "woke"
//   redirect OUT ERR    redirects both streams to the files, then prints "out" and "err"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/output.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (mode == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s", value ? value : "<unset>");
  } else if (mode == "exit" && argc == 3) {
    std::printf("out");
    std::fprintf(stderr, "err");
    return std::atoi(argv[2]);
  } else if (mode == "sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    std::printf("woke");
  } else if (mode == "redirect" && argc == 4) {
    platform::redirect_output(argv[2], argv[3]);
    std::printf("out");
    std::fprintf(stderr, "err");
  } else {
    return 100;
  }
  return 0;
}
