// libFuzzer's entry point for the target named by FUZZ_TARGET.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FUZZ_TARGET(data, size);
  return 0;
}
