// Reading and writing a 64 KB image as Intel HEX, against srec_cat doing the
// same conversion, measured in one run.
//
// Both sides run as a process of their own (a HEX file in, a HEX file out,
// 16-byte records), so both pay for starting up; the time of starting a
// process that does nothing is measured too and shown beside them. The
// in-process times of our reader and writer are printed as well.
//
//   bench_hex [REPETITIONS]     (default 30)
//   bench_hex --convert IN OUT  (the conversion timed above; used by the bench itself)

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image/intelhex.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/clock.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

image::ImageDict full_image() {
  image::ImageDict d;
  std::uint32_t x = 0x12345678;
  for (std::uint32_t a = 0; a < 0x10000; a += 16) {
    image::Row row(16);
    for (auto& b : row) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    d.store(a, std::move(row));
  }
  return d;
}

int convert(const std::string& in, const std::string& out) {
  auto d = intelhex::read_intelhex(in);
  if (!d) return 1;
  return files::write_file(out, intelhex::write_intelhex(*d)) ? 0 : 1;
}

double timed_run(const std::vector<std::string>& argv) {
  const double t0 = util::now();
  auto r = process::run(argv);
  const double t = util::now() - t0;
  if (!r || r->exit_status != 0) {
    std::fprintf(stderr, "bench_hex: %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--convert") return convert(argv[2], argv[3]);
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;

  std::string dir_pattern = (std::filesystem::temp_directory_path() / "bench-hex-XXXXXX").string();
  if (!::mkdtemp(dir_pattern.data())) return 1;
  const std::filesystem::path dir = dir_pattern;
  const std::string in = (dir / "in.hex").string();
  const std::string ours_out = (dir / "ours.hex").string();
  const std::string srec_out = (dir / "srec.hex").string();
  const auto image = full_image();
  files::write_file(in, intelhex::write_intelhex(image));

  if (!process::run({"srec_cat", "-VERSion"})) {
    std::fprintf(stderr, "bench_hex: srec_cat is not installed\n");
    return 1;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  std::vector<double> ours, srec, idle, read_times, write_times;
  for (int i = 0; i < reps; ++i) {
    // interleaved, so that a busy moment of the machine hits both sides alike
    ours.push_back(timed_run({self, "--convert", in, ours_out}));
    srec.push_back(timed_run({"srec_cat", in, "-Intel", "-Output", srec_out, "-Intel", "-Output_Block_Size=16"}));
    idle.push_back(timed_run({"true"}));

    double t0 = util::now();
    auto d = intelhex::read_intelhex(in);
    read_times.push_back(util::now() - t0);
    t0 = util::now();
    auto text = intelhex::write_intelhex(*d);
    write_times.push_back(util::now() - t0);
  }

  // Both conversions must agree on every byte, or the timing means nothing.
  const auto a = intelhex::read_intelhex(ours_out), b = intelhex::read_intelhex(srec_out);
  if (!a || !b || a->sorted() != image.sorted() || image::convert_dict_to_memory(*a, 0, 0xFFFF).memory !=
                                                         image::convert_dict_to_memory(*b, 0, 0xFFFF).memory) {
    std::fprintf(stderr, "bench_hex: the two conversions differ\n");
    return 1;
  }

  const double o = median(ours), s = median(srec), n = median(idle);
  fmt::print("64 KB image, 4096 records of 16 bytes, {} repetitions, medians\n", reps);
  fmt::print("  start a process that does nothing    {:8.3f} ms\n", n * 1e3);
  fmt::print("  velmor read+write, own process        {:8.3f} ms\n", o * 1e3);
  fmt::print("  srec_cat read+write, own process      {:8.3f} ms\n", s * 1e3);
  fmt::print("  velmor read, in process               {:8.3f} ms\n", median(read_times) * 1e3);
  fmt::print("  velmor write, in process              {:8.3f} ms\n", median(write_times) * 1e3);
  fmt::print("ratio srec_cat / velmor, whole process:        {:.2f}\n", s / o);
  if (o > n && s > n) fmt::print("ratio srec_cat / velmor, less the start-up:     {:.2f}\n", (s - n) / (o - n));
  std::filesystem::remove_all(dir);
  return 0;
}
