// Catalogue load + change + save, timed against Python's json module on the same file.
//
//   catalogue_bench [--objects N] [--runs N] [--dir DIR] [--tle-lines FILE]   (default 60000, 5 runs)
//       Generates a catalogue of N test objects (default 60000) in DIR (default: a new directory
//       under /tmp, removed at the end), then runs, as separate processes and alternately:
//         C++:    BlobManager load, mark one object tested (which saves the whole catalogue
//                 atomically: temporary file, fsync, rename, directory fsync);
//         Python: json.load, the same change, json.dump(indent=2) to another file.
//       Prints the wall time, CPU time and peak resident memory (ru_maxrss of the child) of each
//       run, the best and the median of each side, the ratios, and whether both sides wrote the
//       same bytes. The C++ side also pays for the fsyncs of its atomic save; Python's json.dump
//       does not sync. Before each run the file system is synced (untimed), so that no side waits
//       for the write-back of the other's output.
//   catalogue_bench --child-cpp FILE NORAD_ID   (internal: one C++ run)
//
// The generated test objects look like those of a real campaign: the fields of a Space-Track
// record, three TLE lines taken from published element sets, and results for the first fifth.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "functions/blob_manager.hpp"
#include "platform/atomic_file.hpp"
#include "platform/json_text.hpp"

namespace fs = std::filesystem;
namespace json = tle::json;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::pair<std::string, std::string>> read_element_pairs(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string previous;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 69 && line[0] == '2' && previous.size() >= 69 && previous[0] == '1' &&
        line.compare(2, 5, previous, 2, 5) == 0) {
      pairs.emplace_back(previous, line);
    }
    previous = line;
  }
  return pairs;
}

json::Array generate(long long count, const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* const kNames[] = {"STARLINK-",  "ONEWEB-",   "OBJECT ",
                                       "CZ-6A DEB ", "FLOCK 4Y-", "LEMUR-2-"};
  static const char* const kSizes[] = {"SMALL", "MEDIUM", "LARGE"};
  json::Array objects;
  objects.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const auto& [l1, l2] = pairs[static_cast<std::size_t>(i) % pairs.size()];
    const std::string id = std::to_string(61574 + i);
    const std::string name = kNames[i % 6] + std::to_string(1000 + i % 9000);
    json::Object obj{
        {"NORAD_CAT_ID", id},
        {"OBJECT_NAME", name},
        {"OBJECT_ID",
         "2024-" + std::to_string(100 + i % 120) + std::string(1, static_cast<char>('A' + i % 26))},
        {"RCS_SIZE", i % 4 == 0 ? json::Value() : json::Value(kSizes[i % 3])},
        {"PERIOD", 95.0 + static_cast<double>(i % 700) / 101.0},
        {"APOGEE", 500 + i % 300},
        {"TLE_LINE0", "0 " + name},
        {"TLE_LINE1", l1},
        {"TLE_LINE2", l2},
    };
    if (i % 5 == 0) {
      obj.emplace_back("tested", i % 15 == 0 ? json::Value("skip") : json::Value(true));
      obj.emplace_back("success", i % 10 == 0);
      obj.emplace_back("tx_count", 120 + i % 50);
      obj.emplace_back("rx_count", i % 10 == 0 ? 3 + i % 7 : 0);
    }
    objects.emplace_back(std::move(obj));
  }
  return objects;
}

struct RunResult {
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  long maxrss_kb = 0;
  bool ok = false;
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

RunResult run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  RunResult r;
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    r.maxrss_kb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return r;
}

int child_cpp(const std::string& file, const std::string& norad_id) {
  tle::BlobManager blob(file);
  blob.load();
  blob.mark_tested(norad_id, true, 42, 7);
  return 0;
}

const char* kPythonScript =
    "import json, sys\n"
    "src, dst, norad = sys.argv[1], sys.argv[2], sys.argv[3]\n"
    "with open(src) as f:\n"
    "    data = json.load(f)\n"
    "obj = next(o for o in data if o.get('NORAD_CAT_ID') == norad)\n"
    "obj.update({'tested': True, 'success': True, 'tx_count': 42, 'rx_count': 7})\n"
    "with open(dst, 'w') as f:\n"
    "    json.dump(data, f, indent=2)\n";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string self_exe() {
  return fs::read_symlink("/proc/self/exe").string();
}

const char* const kUsage =
    "usage: catalogue_bench [--objects N] [--runs R] [--dir DIR] [--tle-lines FILE]\n"
    "  Loads, changes and saves a catalogue of N objects (default 60000), R times (default 5),\n"
    "  with this daemon's code and with Python's json module, and prints both.\n";

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "--child-cpp") == 0) return child_cpp(argv[2], argv[3]);

    long long objects = 60000;
    int runs = 5;
    std::string dir_arg;
    std::string tle_lines = TLE_BENCH_TLE_LINES;
    for (int i = 1; i < argc; i += 2) {
      const std::string opt = argv[i];
      if (opt == "--help" || opt == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      if (i + 1 == argc) {
        std::fprintf(stderr, "%s needs a value\n%s", opt.c_str(), kUsage);
        return 2;
      }
      if (opt == "--objects") {
        objects = std::atoll(argv[i + 1]);
      } else if (opt == "--runs") {
        runs = std::atoi(argv[i + 1]);
      } else if (opt == "--dir") {
        dir_arg = argv[i + 1];
      } else if (opt == "--tle-lines") {
        tle_lines = argv[i + 1];
      } else {
        std::fprintf(stderr, "unknown option %s\n%s", opt.c_str(), kUsage);
        return 2;
      }
    }
    if (objects < 1 || runs < 1) {
      std::fprintf(stderr, "--objects and --runs must be positive\n");
      return 2;
    }
    const auto pairs = read_element_pairs(tle_lines);
    if (pairs.empty()) {
      std::fprintf(stderr, "no element line pairs in %s\n", tle_lines.c_str());
      return 2;
    }

    fs::path dir;
    bool remove_dir = false;
    if (dir_arg.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "catalogue-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir = tmpl;
      remove_dir = true;
    } else {
      dir = dir_arg;
      fs::create_directories(dir);
    }
    const fs::path original = dir / "original.json";
    const fs::path cpp_file = dir / "all_objects.json";
    const fs::path py_out = dir / "python_out.json";
    const std::string change_id = std::to_string(61574 + objects / 2);

    // The catalogue is made in a child process: a child's peak memory counts the memory of the
    // process it was forked from, so this one must stay small.
    const pid_t maker = ::fork();
    if (maker == 0) {
      try {
        tle::write_file_atomically(original, json::dump_indented(generate(objects, pairs)));
        ::_exit(0);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "catalogue_bench: %s\n", e.what());
        ::_exit(1);
      }
    }
    int maker_status = 0;
    if (maker < 0 || ::waitpid(maker, &maker_status, 0) != maker || maker_status != 0) {
      std::fprintf(stderr, "cannot make the catalogue\n");
      return 1;
    }
    std::printf("catalogue: %lld objects, %.1f MB, in %s\n", objects,
                static_cast<double>(fs::file_size(original)) / 1e6, dir.c_str());
    std::printf("change: mark NORAD %s tested (success, tx 42, rx 7), then save the whole catalogue\n\n",
                change_id.c_str());

    RunResult best_cpp{1e9, 1e9, 0, true};
    RunResult best_py{1e9, 1e9, 0, true};
    std::vector<double> walls_cpp;
    std::vector<double> walls_py;
    std::printf("%-4s %-8s %10s %10s %14s\n", "run", "side", "wall [s]", "CPU [s]", "peak RSS [MB]");
    for (int run = 1; run <= runs; ++run) {
      // Each side starts with nothing left to write back, so that neither waits on the disk for
      // the other's output or for the copy made here.
      fs::copy_file(original, cpp_file, fs::copy_options::overwrite_existing);
      ::sync();
      const RunResult cpp = run_child({self_exe(), "--child-cpp", cpp_file.string(), change_id});
      ::sync();
      const RunResult py =
          run_child({"python3", "-c", kPythonScript, original.string(), py_out.string(), change_id});
      if (!cpp.ok || !py.ok) {
        std::fprintf(stderr, "a run failed (C++ %s, Python %s)\n", cpp.ok ? "ok" : "failed",
                     py.ok ? "ok" : "failed");
        return 1;
      }
      for (const auto& [side, r] : {std::pair{"C++", cpp}, std::pair{"Python", py}}) {
        std::printf("%-4d %-8s %10.3f %10.3f %14.1f\n", run, side, r.wall_s, r.cpu_s,
                    static_cast<double>(r.maxrss_kb) / 1024.0);
      }
      walls_cpp.push_back(cpp.wall_s);
      walls_py.push_back(py.wall_s);
      for (auto [best, r] : {std::pair{&best_cpp, cpp}, std::pair{&best_py, py}}) {
        best->wall_s = std::min(best->wall_s, r.wall_s);
        best->cpu_s = std::min(best->cpu_s, r.cpu_s);
        best->maxrss_kb = std::max(best->maxrss_kb, r.maxrss_kb);
      }
    }
    const bool same = tle::read_file(cpp_file) == tle::read_file(py_out);
    std::printf("\nbest wall time: C++ %.3f s, Python %.3f s: C++ is %.1fx faster\n", best_cpp.wall_s,
                best_py.wall_s, best_py.wall_s / best_cpp.wall_s);
    const double median_cpp = median(walls_cpp);
    const double median_py = median(walls_py);
    std::printf("median wall time: C++ %.3f s, Python %.3f s: C++ is %.1fx faster\n", median_cpp, median_py,
                median_py / median_cpp);
    std::printf("best CPU time:  C++ %.3f s, Python %.3f s: C++ is %.1fx faster\n", best_cpp.cpu_s,
                best_py.cpu_s, best_py.cpu_s / best_cpp.cpu_s);
    std::printf(
        "peak memory (highest of the runs): C++ %.1f MB, Python %.1f MB: C++ uses %.0f%% of Python's\n",
        static_cast<double>(best_cpp.maxrss_kb) / 1024.0, static_cast<double>(best_py.maxrss_kb) / 1024.0,
        100.0 * static_cast<double>(best_cpp.maxrss_kb) / static_cast<double>(best_py.maxrss_kb));
    std::printf("saved files identical byte for byte: %s\n", same ? "yes" : "NO");
    if (remove_dir) fs::remove_all(dir);
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue_bench: %s\n", e.what());
    return 1;
  }
}
