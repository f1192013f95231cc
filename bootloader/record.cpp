#include "bootloader/record.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/files.h"

namespace record {

std::string csv_line(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

namespace {

std::vector<std::string> header_fields() {
  return {"time", "converter_serial", "unit_model", "unit_revision", "bootloader_version", "device_id",
                   "image_model", "image_version", "result", "reason", "seconds", "mode", "chunks_written",
                   "reason_code", "compare"};
}

std::vector<std::string> row_fields(const Row& r) {
  return {r.time, r.converter_serial, r.unit_model, r.unit_revision, r.bootloader_version, r.device_id,
                   r.image_model, r.image_version, r.result, r.reason, r.seconds, r.mode, r.chunks_written,
                   r.reason_code, r.compare};
}

// How many columns the record already in FILE has, when its header is an
// earlier, shorter form of ours (a file begun before the pass mode was
// recorded); nullopt for a new, empty or current file.
std::optional<std::size_t> earlier_width(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first)) return std::nullopt;
  if (!first.empty() && first.back() == '\r') first.pop_back();
  first += '\n';
  const auto head = header_fields();
  for (std::size_t n = head.size() - 1; n > 0; --n)
    if (first == csv_line({head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n)})) return n;
  return std::nullopt;
}

}  // namespace

std::string header_line() { return csv_line(header_fields()); }

std::string row_line(const Row& r) { return csv_line(row_fields(r)); }

std::string local_iso8601(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm local = fmt::localtime(t);
  const std::tm utc = fmt::gmtime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // Minutes east of UTC, from the two broken-down times: they are at most a
  // day apart, so the day of the year differs by one at most (across a new
  // year the later one is day 0).
  long days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const long offset = (days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

ImageIdentity identity_of(const image::ImageDict& app) {
  const auto memory = image::convert_dict_to_memory(app).memory;
  return {image::model_number(memory[image::IDENTITY_ADDRESS]), memory[image::IDENTITY_ADDRESS + 2]};
}

Row pass_row(const msg::Link& link, const ImageIdentity& image, const commands::PassEnded& ended, double seconds,
             std::chrono::system_clock::time_point when) {
  Row row;
  row.time = local_iso8601(when);
  row.converter_serial = link.converter_serial();
  // A refused bootloader leaves no record.
  if (const auto& info = link.bootloader_info) {
    row.unit_model = std::to_string(image::model_number(info->hardwareid));
    row.unit_revision = std::to_string(info->revisionid);
    row.bootloader_version = fmt::format("{}.{}", info->version >> 8, info->version & 0xFF);
    row.device_id = fmt::format("0x{:04x}", info->deviceid);
  }
  row.image_model = std::to_string(image.model);
  row.image_version = std::to_string(image.version);
  const auto& result = ended.result;
  row.result = result.ok() ? "success" : "failure";
  row.reason = result.text();
  row.reason_code = std::string(result.name());
  row.seconds = fmt::format("{:.1f}", seconds);
  row.mode = commands::mode_name(ended.pass.mode);
  row.chunks_written = std::to_string(ended.pass.chunks_written);
  if (ended.pass.mode == commands::PassMode::fast) row.compare = commands::compare_name(ended.pass.compare);
  return row;
}

void PassClock::attach(msg::Link& link) {
  clock_ = link.clock;
  link.events.on<commands::PhaseEntered>([connected = connected_, clock = clock_](const commands::PhaseEntered& e) {
    if (e.phase == commands::Phase::connected) *connected = clock->now();
  });
}

double PassClock::seconds() const { return *connected_ < 0 ? 0 : clock_->now() - *connected_; }

std::optional<std::string> check_writable(const std::filesystem::path& file) {
  return files::append_file(file.string(), {});
}

std::optional<std::string> append(const std::filesystem::path& file, const Row& row) {
  auto fields = row_fields(row);
  // Rows appended to a record begun by an earlier version keep the width of
  // its header, so the file stays one table that spreadsheets read whole.
  if (const auto width = earlier_width(file)) fields.resize(*width);
  return files::append_file(file.string(), csv_line(fields), header_line());
}

}  // namespace record
