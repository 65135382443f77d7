// Medidor::buscar through libusb with no meter attached: the watch loop makes this call four
// times a second for as long as the agent runs. Goal: under 0.2 ms (200 us) per call; the Time
// column is the cost of one call.
//
// Two figures: calls back to back (everything the lookup touches stays in the caches), and one
// call after the watch loop's own 0.25 s pause, as the agent makes it (what it touches has to
// come back from memory first: on a loaded computer that is most of a check's cost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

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

void BM_BuscarTrasLaPausa(benchmark::State& state) {
  auto bus = rq::usb::busLibusb();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state.ResumeTiming();
    auto h = rq::Medidor::buscar(*bus);
    benchmark::DoNotOptimize(h);
    if (h) {
      state.SkipWithError("hay un medidor conectado: la medida es sin medidor");
      break;
    }
  }
}
BENCHMARK(BM_BuscarTrasLaPausa)->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
