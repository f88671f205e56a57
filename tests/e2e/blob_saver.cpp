// Loads and saves a large catalogue over and over, alternating between two versions, until it is
// killed.
//
//   blob_saver <catalogue path> <number of objects>
//
// On its first start it writes the exact text of both versions to version0.json and version1.json
// beside the catalogue and version 0 as the catalogue itself. Each start then loads the catalogue
// and creates the file "ready" there, so a test knows what a whole catalogue looks like and when to
// start killing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "functions/blob_manager.hpp"
#include "platform/atomic_file.hpp"
#include "platform/json_text.hpp"

namespace json = tle::json;

namespace {

json::Array make_objects(long long count) {
  json::Array objects;
  objects.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const std::string id = std::to_string(60000 + i);
    json::Object obj{
        {"NORAD_CAT_ID", id},
        {"OBJECT_NAME", "OBJECT " + id},
        {"TLE_LINE0", "0 OBJECT " + id},
        {"TLE_LINE1", "1 " + id + "U 24205A   24321.50000000  .00001234  00000-0  12345-4 0  999" +
                          std::to_string(i % 10)},
        {"TLE_LINE2",
         "2 " + id + "  53.0544 123.4567 0001234  90.1234 270.5678 15.0588372" + std::to_string(i % 10000)},
        {"RCS_SIZE", i % 3 == 0 ? json::Value() : json::Value("SMALL")},
        {"tested", false},
    };
    objects.emplace_back(std::move(obj));
  }
  return objects;
}

// The two versions differ in every hundredth object, as after a pass: a save then copies the
// text of most objects from the file it loaded and writes the changed ones anew. For the list
// written to make the versions and for the catalogue's own list.
template <class Objects>
void set_version(Objects& objects, int version) {
  for (std::size_t i = 0; i < objects.size(); i += 100) {
    json::Value& obj = objects[i];
    obj.set("tested", version == 1);
    obj.set("tx_count", version * 7);
    obj.set("rx_count", version * 3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: blob_saver <catalogue path> <number of objects>\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const long long count = std::atoll(argv[2]);
  const std::filesystem::path dir = path.parent_path();
  try {
    // A restarted saver finds the files of its predecessor and takes them over as they are.
    if (!std::filesystem::exists(dir / "version1.json")) {
      json::Array objects = make_objects(count);
      for (int version = 0; version < 2; ++version) {
        set_version(objects, version);
        tle::write_file_atomically(dir / ("version" + std::to_string(version) + ".json"),
                                   json::dump_indented(objects));
      }
      set_version(objects, 0);
      tle::write_file_atomically(path, json::dump_indented(objects));
    }

    tle::BlobManager blob(path.string());
    blob.load();
    tle::write_file_atomically(dir / "ready", "");
    for (int round = 1;; ++round) {
      set_version(blob.objects(), round % 2);
      blob.save();
      blob.load();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blob_saver: %s\n", e.what());
    return 1;
  }
}
