// Linux: termios2 carries the speed as a number, so speeds without a B
// constant (250,000) read and set like any other. Its header clashes with
// <termios.h>, which is why this file stands alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "sim/tty_speed.h"

namespace sim {

int tty_baudrate(int fd) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
  return unalias_tty_baudrate(static_cast<int>(t.c_ospeed));
}

bool set_tty_baudrate(int fd, int baudrate) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = t.c_ispeed = static_cast<speed_t>(baudrate);
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace sim
