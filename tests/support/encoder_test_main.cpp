// The main of the test programs that make thumbnails. A thumbnail is encoded by this executable
// started again in its encoder mode (thumbnail_encoder_child.hpp), so the test program answers to
// that mode as the daemon does, and otherwise runs its tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "primitive/thumbnail_encoder_child.hpp"

int main(int argc, char** argv) {
  if (auto status = engine::primitive::run_thumbnail_encoder_if_asked(argc, argv)) return *status;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
