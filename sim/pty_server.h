#pragma once
// The unit's UART served on a pseudo-terminal, as an FTDI adapter wired to
// the unit would show it: a host opens the slave (linked at a path of the
// user's choice) like any serial port and sets its speed there. Bytes cross
// at the UART's pace, and arrive garbled while the host's speed differs from
// the unit's. The converter is out of the picture meanwhile: it cannot be
// opened, and the unit has power for as long as the server runs.
//
// Threading: one thread of its own carries both directions; the constructor and
// the destructor run on the owner's thread. The unit must outlive the server.

#include <memory>
#include <string>

#include "sim/unit.h"

namespace sim {

class PtyServer {
 public:
  // `link`: where the symbolic link to the slave is made; an existing link is
  // replaced, anything else there is left alone and the server does not start.
  PtyServer(Unit& unit, std::string link);
  ~PtyServer();  // unwires the UART, ends the thread, removes the link while it is still ours
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // False when the pseudo-terminal could not be set up; error() says why.
  bool serving() const;
  const std::string& error() const;
  // The slave's device name, such as /dev/pts/3.
  const std::string& device() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
