// What one received record costs before its upload: parse the datagram's
// ADIF text, encode the field map again, and write the upload payload as JSON.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_json/vhg_json.h"
#include "internal/vhg_listeners/vhg_samples.h"

namespace tarnwick {
namespace {

void BM_ParseEncodeJson(benchmark::State& state, std::string_view record) {
  std::string json;
  std::string err;
  for (auto _ : state) {
    const FieldMap adi_fields = ParseADIRecord(record);
    Payload payload = {
        {"key", "cl0123456789abcdef"}, {"station_profile_id", "1"}, {"type", "adif"}};
    payload.emplace("string", Encode_adi(adi_fields));
    MapToJSONStringNoEscape(payload, &json, &err);
    benchmark::DoNotOptimize(json.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(record.size()));
}

BENCHMARK_CAPTURE(BM_ParseEncodeJson, JS8CALL, std::string_view(js8call_sample));
BENCHMARK_CAPTURE(BM_ParseEncodeJson, VARAC, std::string_view(VARAC_sample));
BENCHMARK_CAPTURE(BM_ParseEncodeJson, WSJTX, std::string_view(WSJTX_sample));

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
