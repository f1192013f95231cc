#pragma once
// The upgrade record: one CSV row per programming pass, appended to a file
// that a production line keeps, so that it can show which unit got which
// firmware. The window program in batch mode and `velmor-dev program
// --record` write it through here.
//
// Threading: the functions keep no state and may be called from any thread.
// Rows are appended with one write() each to a file opened for appending, so
// passes on several threads or in several processes may append to one file
// at once without mixing their rows. A PassClock belongs to its link's
// thread: the link's events move it, and its seconds are read there.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/link.h"
#include "image/image.h"

namespace record {

// The columns, in file order.
struct Row {
  std::string time;  // local time, ISO 8601 with the offset from UTC
  std::string converter_serial;
  std::string unit_model;
  std::string unit_revision;
  std::string bootloader_version;  // "2.2"
  std::string device_id;           // "0x5440"
  std::string image_model;
  std::string image_version;
  std::string result;  // "success" or "failure"
  std::string reason;  // why it failed; empty on success
  std::string seconds;
  std::string mode;            // "full", "fast" or "fast then full"
  std::string chunks_written;  // write chunks the unit confirmed
  std::string reason_code;     // the failure's reason name ("verify", ...); "ok" on success
  // How a fast pass checked the chunks it did not write: "read" or "crc";
  // empty for other passes.
  std::string compare;
};

// The first line of a new record file.
std::string header_line();
// One CSV line (with its line break); fields that hold a comma, a quote or a
// line break are quoted, quotes doubled.
std::string csv_line(const std::vector<std::string>& fields);
std::string row_line(const Row& row);

// "2024-05-01T13:45:12+02:00"
std::string local_iso8601(std::chrono::system_clock::time_point when);

// What the image says of itself: its model and firmware version from the
// identity bytes.
struct ImageIdentity {
  int model = 0;
  int version = 0;
};
ImageIdentity identity_of(const image::ImageDict& app);

// The row of a pass that has just ended on `link` as `ended` tells: the
// unit's fields come from its bootloader information record (empty when the
// pass never read it), the mode and chunks from what the pass did.
Row pass_row(const msg::Link& link, const ImageIdentity& image, const commands::PassEnded& ended, double seconds,
             std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The time a pass takes from the moment its converter is taken: the wait
// before it is the person's, not the pass's. attach() subscribes to the
// link's events; the link's thread only.
class PassClock {
 public:
  void attach(msg::Link& link);
  // Zero while no converter was taken.
  double seconds() const;

 private:
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<double> connected_ = std::make_shared<double>(-1);
};

// Appends the row, and the header first when the file is new or empty.
// Never truncates. No result on success, else why it could not be written.
std::optional<std::string> append(const std::filesystem::path& file, const Row& row);
// Opens the file for appending (creating it empty) and closes it again, so
// that a record that cannot be kept is known before a unit is programmed.
std::optional<std::string> check_writable(const std::filesystem::path& file);

}  // namespace record
