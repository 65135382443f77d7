// Medidor::buscar through libusb with no meter attached: the watch loop makes this call four
// times a second for as long as the agent runs. Goal: under 0.2 ms (200 us) per call; the Time
// column is the cost of one call.
#include <benchmark/benchmark.h>

#include "meter/medidor.h"
#include "meter/usb_libusb.h"

namespace {

void BM_BuscarSinMedidor(benchmark::State& state) {
  auto bus = rq::usb::busLibusb();
  for (auto _ : state) {
    auto h = rq::Medidor::buscar(*bus);
    benchmark::DoNotOptimize(h);
    if (h) {
      state.SkipWithError("hay un medidor conectado: la medida es sin medidor");
      break;
    }
  }
}
BENCHMARK(BM_BuscarSinMedidor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
