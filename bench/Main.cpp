// The benchmark suite: the library against raw ODBC (the lower bound) and SOCI (a peer), run
// side by side in one process. scripts/bench builds it in Release, starts the servers and runs
// it; run by hand, source <build>/odbc/env.sh and point VORNA_SERVERS_ENV at the servers'
// environment file for the PostgreSQL workloads.
#include "Support.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  const auto backends = vorna_bench::DataBackends();
  std::string names;
  for (const auto& backend : backends) {
    names += (names.empty() ? "" : " ") + backend.name;
  }
  benchmark::AddCustomContext("vorna_backends", names);
  benchmark::AddCustomContext("vorna_soci",
                              VORNA_BENCH_HAVE_SOCI ? "SOCI 4.0 ODBC backend" : "not built");
  vorna_bench::RegisterCallOverhead(backends);
  vorna_bench::RegisterRowPath();
  vorna_bench::RegisterLongTextPath();
  vorna_bench::RegisterBatchPath();
  vorna_bench::RegisterLayer();
  vorna_bench::RegisterFetchRows();
  if (vorna_bench::CountIterations() == 0) {
    vorna_bench::RegisterDataExchange(backends);
    vorna_bench::RegisterPool();
    vorna_bench::RegisterAllocations();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
