#pragma once
// Console keys through a pipe, polled as a terminal is: the benchmarks press
// keys from another thread while the console runs.

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "platform/console_keys.h"

class PipeKeys : public platform::ConsoleKeys {
 public:
  PipeKeys() {
    if (pipe(fds_) != 0) std::perror("pipe");
  }
  ~PipeKeys() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void press(char c) {
    if (::write(fds_[1], &c, 1) != 1) std::perror("write");
  }
  bool kbhit() override {
    pollfd p{fds_[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  int getch() override {
    unsigned char c = ' ';
    if (::read(fds_[0], &c, 1) != 1) return ' ';
    return c;
  }

 private:
  int fds_[2] = {-1, -1};
};
