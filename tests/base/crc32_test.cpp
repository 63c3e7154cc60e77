// The folding CRC-32 against zlib's, over every short length, lengths on
// either side of the folding steps, offsets that leave the data unaligned,
// and checks carried on from piece to piece.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32.h"

namespace quodra::base {
namespace {

std::uint32_t Reference(std::uint32_t crc, const std::string& s, std::size_t at, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(s.data() + at), size));
}

TEST(Crc32Test, MatchesZlib) {
  std::mt19937 rng(11);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (std::size_t n : {1023, 1024, 1025, 4096 + 15, 65536 + 63, 1 << 20}) sizes.push_back(n);
  for (std::size_t size : sizes) {
    for (std::size_t at : {0, 1, 7, 15}) {
      if (at + size > data.size()) continue;
      for (std::uint32_t seed : {0u, 0xdeadbeefu}) {
        ASSERT_EQ(Crc32(seed, data.data() + at, size), Reference(seed, data, at, size))
            << size << " bytes at " << at << " after " << seed;
      }
    }
  }
  // Nothing, even from nowhere, leaves the check as it was.
  EXPECT_EQ(Crc32(0x1234u, nullptr, 0), 0x1234u);
  // All zeros and all ones, where a wrong constant shows first.
  for (char fill : {'\0', '\xff'}) {
    const std::string same(5000, fill);
    EXPECT_EQ(Crc32(0, same.data(), same.size()), Reference(0, same, 0, same.size()));
  }
}

TEST(Crc32Test, PiecesChainToTheWhole) {
  std::string text;
  while (text.size() < 300000) text += R"({"type":"postgres_table","name":"t)" + std::to_string(text.size()) + R"("},)";
  const std::uint32_t whole = Reference(0, text, 0, text.size());
  for (std::size_t piece : {1, 17, 64, 100, 65536}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      crc = Crc32(crc, text.data() + at, std::min(piece, text.size() - at));
    }
    EXPECT_EQ(crc, whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace quodra::base
