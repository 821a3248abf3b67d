// CompressStream with the parameters of the "deflate" content coding.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "web/Compression.h"

namespace tarvo::web {
namespace {

// The fixed seed 7 gives the same text on each run. The loop can overshoot by part of a word,
// which the resize cuts off; size 0 gives an empty string.
std::string SampleText(std::size_t size) {
  std::mt19937 random(7);
  std::string text;
  const char* words[] = {"tarvo ", "pondrel ", "deflate ", "window ", "{ color: red; }\n"};
  while (text.size() < size) text += words[random() % 5];
  text.resize(size);
  return text;
}

TEST(CompressStream, ZlibFormatThatInflatesToTheInput) {
  // Sizes around the 64 KiB blocks of input and output, and an incompressible tail.
  for (const std::size_t size : {0u, 1u, 30'000u, 65'536u, 65'537u, 300'000u}) {
    std::string input = SampleText(size);
    std::mt19937 random(size);
    // Random bytes replace every third byte of the second half, which repeats too little to shrink
    // well. Size 0 skips the loop, and size 1 changes its only byte.
    for (std::size_t i = size / 2; i < size; i += 3) input[i] = static_cast<char>(random());
    std::string viaString = "prefix";
    CompressStream(input, viaString, -1, 15, 9, 0);
    ASSERT_GE(viaString.size(), 8u);
    EXPECT_EQ(viaString.substr(0, 6), "prefix") << "appends after what is there";
    // Index 6 is the first byte after the six letters of "prefix". 0x78 and 0x9C are the zlib
    // header for a 32 KiB window and the default level; a raw deflate stream would lack them.
    EXPECT_EQ(static_cast<unsigned char>(viaString[6]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(viaString[7]), 0x9C);
    EXPECT_EQ(test::Inflate(viaString.substr(6)), input) << size;

    std::istringstream source(input);
    source.seekg(static_cast<std::streamoff>(size / 3));  // from the current position
    std::string viaStream;
    CompressStream(source, viaStream, -1, 15, 9, 0);
    EXPECT_EQ(test::Inflate(viaStream), input.substr(size / 3)) << size;
  }
}

TEST(CompressStream, ZlibFailureRaisesCompressionError) {
  std::string out;
  try {
    CompressStream("text", out, 42, 15, 9, 0);  // no such level
    FAIL() << "no error";
  } catch (const ECompressionError& e) {
    EXPECT_STREQ(e.what(), "stream error");
  }
}

TEST(CompressionSlots, NeverMoreAtOnceThanTheBound) {
  // With both slots held, the third Take gives up after 20 ms and returns nothing.
  TCompressionSlots slots(2, std::chrono::milliseconds(20));
  auto first = slots.Take();
  auto second = slots.Take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.Take()) << "a third slot out of two";

  // A waiter gets the slot given back while it waits.
  TCompressionSlots patient(1, std::chrono::minutes(1));
  // The pointer lets the test give the slot back at a chosen moment, by destroying it. The waiter
  // gets it whether its Take begins before or after that reset.
  auto held = std::make_unique<std::optional<TCompressionSlots::TSlot>>(patient.Take());
  ASSERT_TRUE(*held);
  std::promise<bool> got;
  std::thread waiter([&] { got.set_value(patient.Take().has_value()); });
  held.reset();
  EXPECT_TRUE(got.get_future().get());
  waiter.join();
}

}  // namespace
}  // namespace tarvo::web
