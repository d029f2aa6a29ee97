// Unpacks one offline package into a fresh folder as the service does, and prints the time.
//
//   bench_package_unpack PACKAGE.tar UNPACK_FOLDER   (roots from ZARN_DEPLOYMENT_ROOT_CERT)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "deployment/package/offline_package.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_package_unpack PACKAGE.tar UNPACK_FOLDER\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto content = zarn::deployment::unpackOfflinePackage(in, argv[2]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!content) {
    std::cerr << "unpack failed: " << content.error().Text() << "\n";
    return 1;
  }
  std::printf("%.3f %zu %zu\n", seconds, content->images.size(), content->charts.size());
  return 0;
}
