#pragma once
// The speed of a terminal device in baud, any speed its driver keeps (a
// pseudo-terminal keeps whatever it is given, 250,000 included). Reading it
// on a pseudo-terminal's master gives the speed its slave's user set.
//
// Threading: any thread. The alias is one setting for the whole process,
// set once before serving starts.

namespace sim {

// The output speed in baud, or 0 when it cannot be read; an aliased speed
// (below) reads as the speed it stands for.
int tty_baudrate(int fd);
// Sets both speeds; false on failure, with errno set.
bool set_tty_baudrate(int fd, int baudrate);

// For trying hosts whose serial layer cannot set a speed on a
// pseudo-terminal (wine sets 38,400 there for a speed without a B constant,
// such as 250,000): from now on, a host speed of `seen` counts as `meant`
// for the whole process. Both 0: no alias. Never for a real run: the host
// did not set the speed it meant.
void alias_tty_baudrate(int seen, int meant);
// `baudrate`, or the speed it stands for.
int unalias_tty_baudrate(int baudrate);

}  // namespace sim
