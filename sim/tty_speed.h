#pragma once
// The speed of a terminal device in baud, any speed its driver keeps (a
// pseudo-terminal keeps whatever it is given, 250,000 included). Reading it
// on a pseudo-terminal's master gives the speed its slave's user set.

namespace sim {

// The output speed in baud, or 0 when it cannot be read.
int tty_baudrate(int fd);
// Sets both speeds; false on failure, with errno set.
bool set_tty_baudrate(int fd, int baudrate);

}  // namespace sim
