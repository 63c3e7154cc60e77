// The gzip writer that compresses a body piece by piece: whatever the
// pieces, the member decodes to their concatenation.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cloud/encoding.h"

namespace quodra::platform::cloud {
namespace {

// Bytes that hardly compress, so the output outgrows its first room.
std::string Noise(std::size_t size) {
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(std::size_t size) {
  std::string s;
  while (s.size() < size) s += R"({"type":"postgres_table","name":"t)" + std::to_string(s.size()) + R"("},)";
  s.resize(size);
  return s;
}

TEST(GzipWriterTest, AnySplitDecodesToTheWhole) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t piece;  // 0: one piece
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one byte", "x", 1},
      {"text byte by byte", Text(5000), 1},
      {"text in odd pieces", Text(3 << 20), 7919},
      {"text whole", Text(3 << 20), 0},
      {"noise in pieces", Noise(1 << 20), 65536},
      {"noise whole", Noise(1 << 20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GzipWriter w;
    const std::size_t step = c.piece == 0 ? std::max<std::size_t>(c.data.size(), 1) : c.piece;
    for (std::size_t at = 0; at < c.data.size(); at += step) {
      ASSERT_FALSE(w.Write(std::string_view(c.data).substr(at, step)));
    }
    ASSERT_FALSE(w.Write({}));
    auto packed = w.Finish();
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    EXPECT_TRUE(LooksGzipped(*packed));
    auto plain = Gunzip(*packed);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_TRUE(*plain == c.data);
    auto whole = Gzip(c.data);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(*Gunzip(*whole) == c.data);
  }
}

// The writers of a process share their compression workers and block
// buffers: writers fed in turn, writers on several threads at once and a
// writer dropped before it finishes each leave the others' data intact.
TEST(GzipWriterTest, WritersSharingTheWorkersKeepTheirOwnData) {
  const std::string a = Text(2 << 20), b = Noise(1 << 20) + Text(1 << 20);
  {
    GzipWriter first, second;
    auto dropped = std::make_unique<GzipWriter>();
    for (std::size_t at = 0; at < a.size(); at += 100000) {
      ASSERT_FALSE(first.Write(std::string_view(a).substr(at, 100000)));
      ASSERT_FALSE(second.Write(std::string_view(b).substr(at, 100000)));
      ASSERT_FALSE(dropped->Write(std::string_view(b).substr(at, 100000)));
    }
    dropped.reset();
    auto x = first.Finish(), y = second.Finish();
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_TRUE(*Gunzip(*x) == a);
    EXPECT_TRUE(*Gunzip(*y) == b);
  }
  std::vector<std::string> results(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = *Gunzip(*Gzip(i % 2 == 0 ? a : b)); });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i] == (i % 2 == 0 ? a : b)) << i;
}

TEST(GzipWriterTest, NothingIsTakenAfterFinish) {
  GzipWriter w;
  ASSERT_FALSE(w.Write("abc"));
  ASSERT_TRUE(w.Finish().ok());
  EXPECT_TRUE(w.Write("more"));
  EXPECT_FALSE(w.Finish().ok());
}

// Gunzip takes its room from the last member's stated size: concatenated
// members larger or smaller than the last still decode whole, and a false
// size, a false CRC or a cut member is an error.
TEST(GunzipTest, MembersAndFalseSizes) {
  const std::string big = Text(5 << 20), small = "x";
  const std::string bigPacked = *Gzip(big), smallPacked = *Gzip(small);
  EXPECT_TRUE(*Gunzip(smallPacked + bigPacked) == small + big);
  EXPECT_TRUE(*Gunzip(bigPacked + smallPacked) == big + small);

  std::string falseSize = smallPacked;
  falseSize.replace(falseSize.size() - 4, 4, "\xff\xff\xff\xff");
  auto claimed = Gunzip(falseSize);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().message(), "invalid gzip data: incorrect length check");
  // A changed CRC in either member's trailer.
  for (std::size_t member : {0, 1}) {
    std::string first = bigPacked, second = smallPacked;
    std::string& changed = member == 0 ? first : second;
    changed[changed.size() - 8] ^= 0x01;
    auto wrong = Gunzip(first + second);
    ASSERT_FALSE(wrong.ok()) << "member " << member;
    EXPECT_EQ(wrong.error().message(), "invalid gzip data: incorrect data check");
  }
  auto cut = Gunzip(std::string_view(bigPacked).substr(0, bigPacked.size() / 2));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "invalid gzip data: truncated data");
}

// Data inflated as it arrives, in pieces of any size, gives what Gunzip
// gives for the whole: the data of every member, or the same error for a
// cut, a corrupt or a trailing byte.
TEST(GunzipStreamTest, PiecesInflateAsTheWholeDoes) {
  const std::string big = Text(1 << 20);
  const std::string packed = *Gzip("x") + *Gzip(big);
  std::string corrupt = *Gzip(big);
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string inputs[] = {packed, packed.substr(0, packed.size() / 2), corrupt, packed + "junk",
                                packed + "j", "", Noise(100)};
  for (const std::string& in : inputs) {
    const auto whole = Gunzip(in);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(in.size()) + " bytes in pieces of " + std::to_string(piece));
      std::string room, out;
      GunzipStream stream(
          [&room](std::size_t n) {
            room.resize(n);
            return room.data();
          },
          [&](std::size_t n) { out.append(room.data(), n); });
      base::Error err;
      for (std::size_t at = 0; at < in.size() && !err; at += piece) err = stream.Write(std::string_view(in).substr(at, piece));
      if (!err) err = stream.Finish();
      if (whole.ok()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(out == *whole);
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), whole.error().message());
        EXPECT_EQ(stream.Write("more").message(), err.message());
      }
    }
  }
}

// Pieces written and compressed on several threads at once decode to
// their concatenation in order, whatever their sizes (empty ones, noise that
// outgrows its room) and while other writers share the workers.
TEST(GzipPiecesTest, PiecesDecodeToTheirConcatenation) {
  const std::string text = Text(3 << 20), noise = Noise(1 << 20);
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
  };
  const std::string_view t(text), n(noise);
  const Case cases[] = {
      {"no pieces", {}},
      {"one empty piece", {""}},
      {"one piece", {t.substr(0, 1000)}},
      {"text in uneven pieces", {t.substr(0, 1), t.substr(1, 300000), "", t.substr(300001, 2000000), t.substr(2300001)}},
      {"noise and text", {n.substr(0, 600000), t.substr(0, 100), n.substr(600000), ""}},
  };
  GzipWriter alongside;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(alongside.Write(noise));
    std::string whole;
    for (auto p : c.pieces) whole += p;
    // Every other piece is primed with the data before it, up to more
    // than the window.
    auto packed = GzipPieces(c.pieces.size(), [&](std::size_t i, std::string& out, std::string& before) {
      EXPECT_TRUE(out.empty() && before.empty());
      out += c.pieces[i];
      if (i % 2 == 1) {
        for (std::size_t k = 0; k < i; ++k) before += c.pieces[k];
        if (before.size() > 40000) before.erase(0, before.size() - 40000);
      }
    });
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    auto plain = Gunzip(*packed);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_TRUE(*plain == whole);
  }
  auto rest = alongside.Finish();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(Gunzip(*rest)->size(), noise.size() * std::size(cases));
}

TEST(GzipPiecesTest, AnExceptionFromAPieceReachesTheCaller) {
  EXPECT_THROW(GzipPieces(64,
                          [](std::size_t i, std::string& out, std::string&) {
                            if (i == 40) throw std::runtime_error("piece failed");
                            out.assign(100000, 'x');
                          }),
               std::runtime_error);
  // The workers go on serving later calls.
  auto packed = GzipPieces(8, [](std::size_t, std::string& out, std::string&) { out = "ab"; });
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(*Gunzip(*packed), "abababababababab");
}

}  // namespace
}  // namespace quodra::platform::cloud
