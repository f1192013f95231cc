#pragma once

// The speed the far end of a pseudo-terminal has set, read on the master side
// (any speed, 250,000 included); -1 when it cannot be read.
int pty_speed(int master_fd);
