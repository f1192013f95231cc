// BSD and macOS: speed_t is the speed in baud itself.
#include <termios.h>

#include "sim/tty_speed.h"

namespace sim {

int tty_baudrate(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return 0;
  return unalias_tty_baudrate(static_cast<int>(::cfgetospeed(&t)));
}

bool set_tty_baudrate(int fd, int baudrate) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  if (::cfsetspeed(&t, static_cast<speed_t>(baudrate)) != 0) return false;
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace sim
