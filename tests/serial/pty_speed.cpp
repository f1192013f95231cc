// termios2 lives in a header that clashes with <termios.h>, hence a file of its own.
#include "tests/serial/pty_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int pty_speed(int master_fd) {
  struct termios2 t {};
  if (ioctl(master_fd, TCGETS2, &t) != 0) return -1;
  return static_cast<int>(t.c_ospeed);
}
