// The catalogue's object index: whatever text it indexes, the parser reads as the same list, each
// object's text being exactly what the writer writes for it; and every text that the writer would
// write as it stands is indexed. Mutations of the seeds (catalogues in the daemon's layout) probe
// the edge between the two.
#include <cstdint>
#include <string>

#include "../tests/support/json_index_oracle.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tle::fuzz::as_text(data, size);
  const std::string disagreement = tle::testing::index_disagreement(text);
  tle::fuzz::require(disagreement.empty(), disagreement, text);
  return 0;
}
