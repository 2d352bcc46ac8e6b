// Runs the record benchmark's loop body a given number of times, for counting
// instructions under callgrind, which load does not change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_json/vhg_json.h"
#include "internal/vhg_listeners/vhg_samples.h"

// Picks a sample record by name, then COUNT times parses it, encodes its fields again and writes
// the payload as JSON, adding up the output sizes for the exit status.
int main(int argc, char** argv) {
  using namespace tarnwick;  // NOLINT
  if (argc != 3) {
    std::fprintf(stderr, "usage: adi_loop JS8CALL|VARAC|WSJTX COUNT\n");
    return 2;
  }
  // Any word other than the first two selects WSJTX_sample.
  std::string_view record = std::strcmp(argv[1], "JS8CALL") == 0 ? js8call_sample
                            : std::strcmp(argv[1], "VARAC") == 0 ? VARAC_sample
                                                                 : WSJTX_sample;
  // Text that is no number gives 0, and the loop then runs no round.
  const long count = std::atol(argv[2]);
  std::string json;
  std::string err;
  size_t total = 0;
  for (long i = 0; i < count; ++i) {
    const FieldMap adi_fields = ParseADIRecord(record);
    Payload payload = {
        {"key", "cl0123456789abcdef"}, {"station_profile_id", "1"}, {"type", "adif"}};
    payload.emplace("string", Encode_adi(adi_fields));
    MapToJSONStringNoEscape(payload, &json, &err);
    total += json.size();
  }
  // The status depends on total, so the compiler cannot drop the sum as unused.
  return total == 1 ? 1 : 0;
}
