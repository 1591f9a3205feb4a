// tarnwick_bench_fleet NODES PATH: writes the generated fleet document of NODES nodes to PATH, the
// same text the benchmark suite generates in memory, so that the Python peer reads the very same
// records. Prints nothing on success; a message and exit status 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "fleet_generator.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarnwick_bench_fleet NODES PATH\n";
    return 2;
  }
  char* end = nullptr;
  unsigned long long nodes = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    std::cerr << "tarnwick_bench_fleet: NODES must be a whole number, got \"" << argv[1] << "\"\n";
    return 2;
  }
  std::string text = tarnwick_bench::generate_fleet_json(static_cast<std::size_t>(nodes));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::cerr << "tarnwick_bench_fleet: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
