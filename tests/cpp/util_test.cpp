#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/block_pool.hpp"
#include "util/depth_guard.hpp"
#include "util/fiber.hpp"
#include "util/hash.hpp"
#include "util/internal_error.hpp"
#include "util/interner.hpp"
#include "util/storage_account.hpp"
#include "util/utf8.hpp"

namespace quorvex {
namespace {

using namespace std::string_literals;

TEST(SipHasher13, SplitWritesGiveTheSameDigest) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SipHasher13 h(1, 2);
    h.write(text.data(), cut);
    h.write(text.data() + cut, text.size() - cut);
    EXPECT_EQ(h.finish(), siphash13(1, 2, text.data(), text.size())) << cut;
  }
}

// SipHash-1-3 with the key 00 01 .. 0f over the messages 00 01 .. n-1. The digests come from an
// independent implementation written from the algorithm's description, checked against the
// published SipHash-2-4 vectors with the round counts switched.
TEST(SipHasher13, MatchesReferenceDigests) {
  struct Case {
    std::size_t length;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {2, 0x82cb9b024dc7d44dULL},
      {3, 0x8bf80ab8e7ddf7fbULL},  {4, 0xcf75576088d38328ULL},  {5, 0xdef9d52f49533b67ULL},
      {6, 0xc50d2b50c59f22a7ULL},  {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
      {9, 0x25a48eb36c063de4ULL},  {10, 0x79de85ee92ff097fULL}, {11, 0x70c118c1f94dc352ULL},
      {12, 0x78a384b157b4d9a2ULL}, {13, 0x306f760c1229ffa7ULL}, {14, 0x605aa111c0f95d34ULL},
      {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL}, {31, 0x2370dd1f8c21d1bcULL},
      {32, 0x81157b6c16a7b60dULL}, {63, 0x9d199062b7bbb3a8ULL}, {64, 0xf17997ec4b4a6065ULL},
  };
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  unsigned char message[64];
  for (int i = 0; i < 64; ++i)
    message[i] = static_cast<unsigned char>(i);
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13(k0, k1, message, c.length), c.digest) << "length " << c.length;
    // The same bytes fed one at a time through the typed writer.
    SipHasher13 h(SipKeys{k0, k1});
    for (std::size_t i = 0; i < c.length; ++i)
      h.write_u8(message[i]);
    EXPECT_EQ(h.finish(), c.digest) << "length " << c.length;
  }
}

// The one-pass digest of a framed text is the streamed digest of the same bytes, for every length
// around the word boundaries and for bytes with the high bit set.
TEST(SipHasher13, FramedTextsDigestAsStreamed) {
  std::string text;
  for (std::size_t n = 0; n <= 41; ++n) {
    for (const auto& [first, last] : {std::pair<int, int>{7, 0xFF}, {0x80, 0}, {0, 0x7F}}) {
      SipHasher13 h(SipKeys{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL});
      h.write_u8(static_cast<std::uint8_t>(first));
      h.write(text.data(), text.size());
      h.write_u8(static_cast<std::uint8_t>(last));
      EXPECT_EQ(siphash13_framed(SipKeys{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL},
                                 static_cast<std::uint8_t>(first), text,
                                 static_cast<std::uint8_t>(last)),
                h.finish())
          << "length " << n << " first " << first;
    }
    text.push_back(static_cast<char>(0xF1 - 37 * n));
  }
}

TEST(SipHasher13, TypedWritesAreLittleEndian) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  SipHasher13 a(3, 4);
  a.write_u64(0x0807060504030201ULL);
  SipHasher13 b(3, 4);
  b.write_u32(0x04030201u);
  b.write_u32(0x08070605u);
  EXPECT_EQ(a.finish(), siphash13(3, 4, bytes, sizeof bytes));
  EXPECT_EQ(b.finish(), siphash13(3, 4, bytes, sizeof bytes));
}

TEST(SipHasher13, StringsAreTerminatedSoTheyCannotRunTogether) {
  SipHasher13 a;
  a.write_str("ab");
  a.write_str("c");
  SipHasher13 b;
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

TEST(SipKeys, EachNewPairIncrementsTheFirstKey) {
  SipKeys a = next_random_keys();
  SipKeys b = next_random_keys();
  EXPECT_EQ(b.k0, a.k0 + 1);
  EXPECT_EQ(b.k1, a.k1);
}

int recurse(int n) {
  DepthGuard guard;
  if (!guard) return n;
  return recurse(n + 1);
}

TEST(DepthGuard, RunawayRecursionStopsInOrder) {
  int reached = recurse(0);
  EXPECT_GT(reached, 100);
  EXPECT_LE(reached, DepthGuard::kMaxDepth);
  EXPECT_EQ(DepthGuard::current_depth(), 0);
}

// Where a walk that calls back stopped: how deep it got, and whether a callback made there would
// still start and take a level of its own.
struct CallbackWalk {
  int reached = 0;
  bool entry_room_left = false;
  bool plain_guard_ok = false;
};

// Answers whether the level below n refused to go on; the deepest level that went on records what
// a callback made from it would find.
bool walk_with_callbacks(int n, CallbackWalk& out) {
  DepthGuard guard{DepthGuard::ForCallbacks{}};
  if (!guard) return true;
  // A frame the size of a real walk's, so that the smaller stacks stop for room, not for count.
  volatile char frame[512];
  frame[n % sizeof frame] = 1;
  if (walk_with_callbacks(n + 1, out)) {
    out.reached = n;
    out.entry_room_left = enough_native_stack();
    DepthGuard callback;
    out.plain_guard_ok = callback.ok();
  }
  return false;
}

CallbackWalk walk_on_thread(std::size_t stack_size) {
  CallbackWalk out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    walk_with_callbacks(0, *static_cast<CallbackWalk*>(p));
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, body, &out), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return out;
}

// The room kept for callbacks scales with the stack: a thread of 256 KB walks too, and wherever
// the walk stops a callback still has room to start.
TEST(DepthGuard, AGuardForCallbacksStopsWhereACallbackStillRuns) {
  for (std::size_t kb : {256, 1024, 8192}) {
    const CallbackWalk w = walk_on_thread(kb * 1024);
    EXPECT_GT(w.reached, 50) << kb;
    EXPECT_LE(w.reached, DepthGuard::kMaxDepth - DepthGuard::kCallbackLevels) << kb;
    EXPECT_TRUE(w.entry_room_left) << kb;
    EXPECT_TRUE(w.plain_guard_ok) << kb;
  }
}

// A fiber goes on after each switch where it stopped, with its locals; exceptions thrown and
// caught on its stack unwind there, across a switch made inside the try block.
TEST(Fiber, SwitchesGoOnWhereTheyStopped) {
  struct State {
    Fiber* fiber = nullptr;
    std::vector<int> seen;
    int caught = 0;
  } state;
  Fiber fiber(
      [](void* p) {
        auto& st = *static_cast<State*>(p);
        for (int i = 0; i < 3; ++i) {
          std::string held = "step " + std::to_string(i);
          st.seen.push_back(i);
          st.fiber->switch_out();
          st.seen.push_back(static_cast<int>(held.size()));
        }
        try {
          st.fiber->switch_out();
          throw 7;
        } catch (int n) {
          st.caught = n;
        }
      },
      &state);
  state.fiber = &fiber;
  ASSERT_TRUE(fiber.valid());
  for (int turn = 0; !fiber.finished(); ++turn) {
    ASSERT_LT(turn, 10);
    fiber.switch_in();
    state.seen.push_back(-1);
  }
  EXPECT_EQ(state.seen, (std::vector<int>{0, -1, 6, 1, -1, 6, 2, -1, 6, -1, -1}));
  EXPECT_EQ(state.caught, 7);
}

// With the fiber's stack installed as the thread's, a walk that calls back stops on the fiber's
// stack as it would on a thread's, leaving a callback room to start; the thread's record is back
// afterwards.
TEST(Fiber, TheDepthGuardMeasuresTheFibersStack) {
  struct State {
    Fiber* fiber = nullptr;
    CallbackWalk walk;
    std::size_t room = 0;
  } state;
  Fiber fiber(
      [](void* p) {
        auto& st = *static_cast<State*>(p);
        st.room = remaining_native_stack();
        walk_with_callbacks(0, st.walk);
      },
      &state);
  state.fiber = &fiber;
  ASSERT_TRUE(fiber.valid());
  const int depth = DepthGuard::current_depth();
  const NativeStackRecord thread =
      exchange_native_stack(native_stack_record(fiber.stack_low(), fiber.stack_high(), depth));
  fiber.switch_in();
  const NativeStackRecord fiber_record = exchange_native_stack(thread);
  ASSERT_TRUE(fiber.finished());
  EXPECT_EQ(fiber_record.depth, depth);
  EXPECT_EQ(DepthGuard::current_depth(), depth);
  EXPECT_LT(state.room, fiber.stack_size());
  EXPECT_GT(state.room, fiber.stack_size() - 64 * 1024);
  EXPECT_GT(state.walk.reached, 50);
  EXPECT_LE(state.walk.reached, DepthGuard::kMaxDepth - DepthGuard::kCallbackLevels);
  EXPECT_TRUE(state.walk.entry_room_left);
  EXPECT_TRUE(state.walk.plain_guard_ok);
}

TEST(Interner, IdsAreDenseFromOneInInterningOrder) {
  Interner in;
  const std::vector<std::string_view> names = {"foo", "bar", "", "foo/bar", "ünïcödé", "x"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(in.get_or_intern(names[i]), static_cast<Spur>(i + 1)) << names[i];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(in.get_or_intern(names[i]), static_cast<Spur>(i + 1)) << names[i];
    EXPECT_EQ(in.resolve(static_cast<Spur>(i + 1)), names[i]);
  }
  EXPECT_EQ(in.size(), names.size());
}

TEST(Interner, GetNeverInterns) {
  Interner in;
  EXPECT_EQ(in.get("missing"), std::nullopt);
  EXPECT_EQ(in.get(""), std::nullopt);
  const Spur a = in.get_or_intern("a");
  EXPECT_EQ(in.get("a"), a);
  EXPECT_EQ(in.get("missing"), std::nullopt);
  EXPECT_EQ(in.size(), 1u);
}

TEST(Interner, TextsDoNotMoveAsTheInternerGrows) {
  Interner in;
  std::vector<std::string_view> views;
  std::vector<std::string> originals;
  // Enough texts to grow the table many times and fill several chunks, with long texts among
  // them (they are stored apart).
  for (int i = 0; i < 50000; ++i) {
    std::string text = "name-" + std::to_string(i);
    if (i % 997 == 0) text += std::string(3000, static_cast<char>('a' + i % 26));
    originals.push_back(text);
    const Spur id = in.get_or_intern(text);
    ASSERT_EQ(id, static_cast<Spur>(i + 1));
    views.push_back(in.resolve(id));
  }
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(views[i], originals[i]) << i;
    ASSERT_EQ(in.get(originals[i]), static_cast<Spur>(i + 1)) << i;
  }
}

TEST(Interner, TextsThatShareAHashPrefixStayApart) {
  Interner in;
  // Texts that differ only in their last byte, or only in length, land on the same 8-byte words.
  const std::vector<std::string> texts = {"abcdefgh", "abcdefgi",           "abcdefgh\0"s,
                                          "abcdefg",  std::string(16, 'z'), std::string(17, 'z')};
  for (std::size_t i = 0; i < texts.size(); ++i)
    in.get_or_intern(texts[i]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(in.get(texts[i]), static_cast<Spur>(i + 1)) << i;
    EXPECT_EQ(in.resolve(static_cast<Spur>(i + 1)), texts[i]);
  }
}

TEST(Interner, ExhaustedIdsAreAnInternalError) {
  Interner in(3);
  in.get_or_intern("a");
  in.get_or_intern("b");
  in.get_or_intern("c");
  EXPECT_EQ(in.get_or_intern("b"), 2u); // known texts still resolve
  try {
    in.get_or_intern("d");
    FAIL() << "interning past the last id must fail";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "Failed to get or intern string");
  }
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in.get("d"), std::nullopt);
}

TEST(Interner, UnknownIdsDoNotResolve) {
  Interner in;
  in.get_or_intern("a");
  EXPECT_EQ(in.try_resolve(0), std::nullopt);
  EXPECT_EQ(in.try_resolve(2), std::nullopt);
  EXPECT_EQ(in.try_resolve(1), "a");
  EXPECT_THROW(in.resolve(0), InternalError);
  EXPECT_THROW(in.resolve(2), InternalError);
}

TEST(Interner, MovingKeepsTextsAndLeavesAnEmptyInterner) {
  Interner a;
  const Spur x = a.get_or_intern("x");
  const std::string_view view = a.resolve(x);
  Interner b(std::move(a));
  EXPECT_EQ(b.resolve(x), "x");
  EXPECT_EQ(view.data(), b.resolve(x).data());
  EXPECT_EQ(a.size(), 0u); // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(a.get("x"), std::nullopt);
  EXPECT_EQ(a.get_or_intern("y"), 1u);
  EXPECT_EQ(b.get_or_intern("y"), 2u);
}

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::vector<char32_t> scalars; // as decoded with one U+FFFD per maximal ill-formed subpart
};

// Expected results from Python's bytes.decode("utf-8", "replace") and strict decoding.
const std::vector<Utf8Case>& utf8_cases() {
  static const std::vector<Utf8Case> cases = {
      {"", true, {}},
      {"abc", true, {0x61, 0x62, 0x63}},
      {"h\xc3\xa9llo", true, {0x68, 0xE9, 0x6C, 0x6C, 0x6F}},
      {"\xe2\x82\xac", true, {0x20AC}},
      {"\xf0\x9f\x98\x80", true, {0x1F600}},
      {"\xc2\x80", true, {0x80}},
      {"\xdf\xbf", true, {0x7FF}},
      {"\xed\x9f\xbf", true, {0xD7FF}},
      {"\xee\x80\x80", true, {0xE000}},
      {"\xef\xbf\xbf", true, {0xFFFF}},
      {"\xf0\x90\x80\x80", true, {0x10000}},
      {"\xf4\x8f\xbf\xbf", true, {0x10FFFF}},
      {"\x80", false, {0xFFFD}},                                     // lone continuation
      {"\xc0\xaf", false, {0xFFFD, 0xFFFD}},                         // overlong
      {"\xe0\x80\xaf", false, {0xFFFD, 0xFFFD, 0xFFFD}},             // overlong
      {"\xed\xa0\x80", false, {0xFFFD, 0xFFFD, 0xFFFD}},             // surrogate
      {"\xf4\x90\x80\x80", false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // past U+10FFFF
      {"\xf5", false, {0xFFFD}},
      {"\xff\xfe", false, {0xFFFD, 0xFFFD}},
      {"\xe2\x82", false, {0xFFFD}}, // truncated: one replacement for the whole prefix
      {"\xf0\x9f\x98", false, {0xFFFD}},
      {"\xe2\x82"
       "a",
       false,
       {0xFFFD, 0x61}},
      {"\xf0\x9f\x98\xe2\x82\xac", false, {0xFFFD, 0x20AC}},
      {"a\xc3", false, {0x61, 0xFFFD}},
      {"abcdefghij\xc3\xa9klmnopqrstuvwxyz0123\xf0\x9f\x98\x80!",
       true,
       {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A,    0xE9,
        0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74,    0x75,
        0x76, 0x77, 0x78, 0x79, 0x7A, 0x30, 0x31, 0x32, 0x33, 0x1F600, 0x21}},
      {"01234567\x80"
       "abcdefgh",
       false,
       {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0xFFFD, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66,
        0x67, 0x68}},
  };
  return cases;
}

std::string hex_bytes(std::string_view s) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(Utf8, DecodesLikeTheReferenceDecoder) {
  for (const Utf8Case& c : utf8_cases()) {
    SCOPED_TRACE(hex_bytes(c.bytes));
    std::vector<char32_t> got;
    std::vector<std::size_t> starts;
    bool all_valid = true;
    for (std::size_t i = 0; i < c.bytes.size();) {
      const Utf8Decoded d = utf8_decode(c.bytes, i);
      ASSERT_GE(d.length, 1);
      ASSERT_LE(d.length, 4);
      starts.push_back(i);
      got.push_back(d.scalar);
      all_valid = all_valid && d.valid;
      i += d.length;
    }
    EXPECT_EQ(got, c.scalars);
    EXPECT_EQ(all_valid, c.valid);
    EXPECT_EQ(utf8_is_valid(c.bytes), c.valid);
    EXPECT_EQ(utf8_count_scalars(c.bytes), c.scalars.size());
    for (std::size_t n = 0; n < starts.size(); ++n) {
      EXPECT_EQ(utf8_offset_of_scalar(c.bytes, n), starts[n]) << "scalar " << n;
    }
    EXPECT_EQ(utf8_offset_of_scalar(c.bytes, starts.size()), c.bytes.size());
    EXPECT_EQ(utf8_offset_of_scalar(c.bytes, starts.size() + 1), kUtf8NoOffset);
    EXPECT_EQ(utf8_offset_of_scalar(c.bytes, starts.size() + 20), kUtf8NoOffset);
  }
}

TEST(Utf8, EncodingRoundTripsThroughDecoding) {
  const char32_t scalars[] = {0x0,    0x41,   0x7F,   0x80,    0x7FF,   0x800,   0xD7FF,
                              0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (char32_t c : scalars) {
    std::string out;
    utf8_append(out, c);
    ASSERT_EQ(out.size(), utf8_encoded_length(c)) << std::hex << static_cast<std::uint32_t>(c);
    const Utf8Decoded d = utf8_decode(out, 0);
    EXPECT_TRUE(d.valid) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(d.scalar, c);
    EXPECT_EQ(d.length, out.size());
  }
}

TEST(Utf8, NonScalarsEncodeAsTheReplacementCharacter) {
  for (char32_t c :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    utf8_append(out, c);
    EXPECT_EQ(out, "\xef\xbf\xbd") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(utf8_encoded_length(c), 3u);
  }
}

TEST(Utf8, EveryTwoByteStringDecodesInBoundedSteps) {
  // Exhaustive over two bytes (plus a trailing byte to step into): lengths stay in range, and
  // a string is valid exactly when every step is.
  std::string s(3, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      for (std::size_t len : {std::size_t{1}, std::size_t{2}}) {
        const std::string_view v(s.data(), len);
        std::size_t steps = 0;
        bool valid = true;
        for (std::size_t i = 0; i < len;) {
          const Utf8Decoded d = utf8_decode(v, i);
          ASSERT_TRUE(d.length >= 1 && i + d.length <= len) << a << " " << b;
          valid = valid && d.valid;
          i += d.length;
          ++steps;
        }
        ASSERT_EQ(utf8_count_scalars(v), steps);
        ASSERT_EQ(utf8_is_valid(v), valid);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The block pool

// Takes `count` blocks of `bytes`, each filled with its own byte, and checks them all.
std::vector<void*> filled_blocks(std::size_t count, std::size_t bytes) {
  std::vector<void*> out;
  for (std::size_t i = 0; i < count; ++i) {
    void* p = block_pool::allocate(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << bytes;
    std::memset(p, static_cast<int>(i & 0xFF), bytes);
    out.push_back(p);
  }
  return out;
}

bool blocks_intact(const std::vector<void*>& list, std::size_t bytes) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* b = static_cast<const unsigned char*>(list[i]);
    for (std::size_t j = 0; j < bytes; ++j)
      if (b[j] != (i & 0xFF)) return false;
  }
  return true;
}

TEST(BlockPool, BlocksOfEverySizeAreDistinctAndThePagesGoBack) {
  block_pool::trim();
  const std::size_t pages = block_pool::pages_held();
  const std::size_t regions = block_pool::regions_held();
  // The edges of the size classes, and enough blocks of some to fill several pages.
  const std::size_t sizes[] = {1, 8, 16, 17, 40, 48, 64, 65, 300, 520, 1000, 1024};
  std::vector<std::vector<void*>> held;
  for (const std::size_t bytes : sizes)
    held.push_back(filled_blocks(bytes >= 300 ? 500 : 2000, bytes));
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_TRUE(blocks_intact(held[i], sizes[i])) << sizes[i];
  EXPECT_GT(block_pool::pages_held(), pages);
  // Every other block back, then taken again: the freed ones are reused, the rest untouched.
  for (std::size_t i = 0; i < held.size(); ++i) {
    for (std::size_t j = 0; j < held[i].size(); j += 2)
      block_pool::release(held[i][j], sizes[i]);
    for (std::size_t j = 0; j < held[i].size(); j += 2) {
      held[i][j] = block_pool::allocate(sizes[i]);
      std::memset(held[i][j], static_cast<int>(j & 0xFF), sizes[i]);
    }
    EXPECT_TRUE(blocks_intact(held[i], sizes[i])) << sizes[i];
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    for (void* p : held[i])
      block_pool::release(p, sizes[i]);
  block_pool::trim();
  EXPECT_EQ(block_pool::pages_held(), pages);
  EXPECT_EQ(block_pool::regions_held(), regions);
}

TEST(BlockPool, BlocksGivenBackToTheirPagesComeOutInAddressOrder) {
  const std::size_t sizes[] = {16, 48, 520, 1024};
  for (const std::size_t bytes : sizes) {
    block_pool::trim();
    const std::size_t page_bytes = block_pool::kPageBytes;
    const std::size_t n = 2 * block_pool::blocks_per_page(bytes);
    std::vector<void*> all = filled_blocks(n, bytes);
    // Two of every three back in no order, then all the way to their pages.
    std::vector<void*> freed;
    std::vector<void*> kept(n, nullptr);
    for (std::size_t i = 0; i < n; ++i)
      (i % 3 != 0 ? freed.push_back(all[i]) : void(kept[i] = all[i]));
    std::vector<void*> order = freed;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (void* p : order)
      block_pool::release(p, bytes);
    block_pool::trim();
    const std::size_t pages = block_pool::pages_held();
    // As many again as the thread can take without going past them (it takes half a page at a
    // time): the free blocks of the pages in use serve before any page more, each page's in
    // ascending order.
    std::vector<void*> again;
    const std::size_t refill = block_pool::refill_count(block_pool::class_of(bytes));
    for (std::size_t i = 0; i + refill < freed.size(); ++i)
      again.push_back(block_pool::allocate(bytes));
    EXPECT_EQ(block_pool::pages_held(), pages) << bytes;
    std::size_t from_freed = 0;
    for (std::size_t i = 0; i < again.size(); ++i) {
      const auto a = reinterpret_cast<std::uintptr_t>(again[i]);
      if (i > 0) {
        const auto b = reinterpret_cast<std::uintptr_t>(again[i - 1]);
        if (a / page_bytes == b / page_bytes) EXPECT_LT(b, a) << bytes << " at " << i;
      }
      from_freed += static_cast<std::size_t>(std::count(freed.begin(), freed.end(), again[i]));
    }
    EXPECT_EQ(from_freed, again.size()) << bytes;
    for (std::size_t i = 0; i < n; i += 3) {
      const auto* b = static_cast<const unsigned char*>(kept[i]);
      EXPECT_TRUE(std::all_of(b, b + bytes, [i](unsigned char c) { return c == (i & 0xFF); }))
          << bytes;
    }
    for (std::size_t i = 0; i < n; i += 3)
      block_pool::release(kept[i], bytes);
    for (void* p : again)
      block_pool::release(p, bytes);
  }
  block_pool::trim();
}

TEST(BlockPool, BlocksFreedOnAnotherThreadAndAThreadsEndGiveThePagesBack) {
  block_pool::trim();
  const std::size_t pages = block_pool::pages_held();
  const std::size_t regions = block_pool::regions_held();
  std::vector<void*> made;
  // Made on a thread that ends holding free blocks of its own.
  std::thread maker([&made] {
    made = filled_blocks(5000, 96);
    block_pool::release(block_pool::allocate(200), 200);
  });
  maker.join();
  EXPECT_TRUE(blocks_intact(made, 96));
  for (void* p : made)
    block_pool::release(p, 96);
  block_pool::trim();
  EXPECT_EQ(block_pool::pages_held(), pages);
  EXPECT_EQ(block_pool::regions_held(), regions);
}

TEST(BlockPool, SettlingBoundsTheFreeBlocksAThreadKeeps) {
  block_pool::trim();
  const std::size_t pages = block_pool::pages_held();
  // While storage holds much, the thread keeps every block it frees...
  const std::size_t count = 4 * block_pool::kMinKept / 512;
  block_pool::settle(64 * block_pool::kMinKept);
  std::vector<void*> list = filled_blocks(count, 512);
  for (void* p : list)
    block_pool::release(p, 512);
  const std::size_t kept = block_pool::pages_held();
  EXPECT_GE(kept, pages + count * 512 / block_pool::kPageBytes);
  // ...and once little is held, its lists go back to their pages, and the regions emptied go
  // back to operator delete but one.
  const std::size_t regions = block_pool::regions_held();
  block_pool::settle(0);
  EXPECT_EQ(block_pool::pages_held(), pages);
  EXPECT_LT(block_pool::regions_held() + count * 512 / block_pool::kPageBytes / 16 - 1, regions);
  block_pool::trim();
  EXPECT_EQ(block_pool::pages_held(), pages);
}

TEST(BlockPool, AChildForkedWhileAnotherThreadHoldsThePagesTakesBlocks) {
  // Another thread gives blocks back and takes them again without pause, so that it holds the
  // pool's lock at many of the forks below.
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::vector<void*> list = filled_blocks(2000, 64);
      for (void* p : list)
        block_pool::release(p, 64);
      block_pool::trim();
    }
  });
  int clean = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // A child stuck on a lock nobody will release ends by the alarm.
      alarm(5);
      block_pool::trim();
      std::vector<void*> list = filled_blocks(3000, 64);
      const bool intact = blocks_intact(list, 64);
      for (void* p : list)
        block_pool::release(p, 64);
      block_pool::trim();
      _exit(intact ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
  }
  stop.store(true, std::memory_order_relaxed);
  churn.join();
  EXPECT_EQ(clean, 100);
}

} // namespace
// ---------------------------------------------------------------------------------------------
// Storage counts

// A thread adds its counts to the process's in batches, but reads its own exactly, and another
// thread's reach the process's in full once that thread has ended, whether it stayed below a
// batch or went past several.
TEST(StorageAccount, CountsAreExactForTheThreadAndComplete) {
  struct Case {
    const char* what;
    std::size_t blocks; // blocks of 1000 bytes made
    std::size_t freed;  // of which given back
  };
  const Case cases[] = {
      {"less than a batch, all kept", 3, 0},
      {"less than a batch, some freed", 5, 2},
      {"several batches, half freed", 300, 150},
      {"several batches, all freed", 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t made_before = storage_bytes_made();
    const std::uint64_t held_before = storage_bytes_held();
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < c.blocks; ++i)
      blocks.push_back(storage_allocate(1000));
    for (std::size_t i = 0; i < c.freed; ++i)
      storage_free(blocks[i], 1000);
    EXPECT_EQ(storage_bytes_made() - made_before, 1000 * c.blocks);
    EXPECT_EQ(storage_bytes_held() - held_before, 1000 * (c.blocks - c.freed));

    // The same work on a thread of its own, then what it kept freed here.
    std::vector<void*> left;
    std::thread worker([&] {
      for (std::size_t i = 0; i < c.blocks; ++i)
        left.push_back(storage_allocate(1000));
      for (std::size_t i = 0; i < c.freed; ++i)
        storage_free(left[i], 1000);
    });
    worker.join();
    EXPECT_EQ(storage_bytes_made() - made_before, 2000 * c.blocks);
    EXPECT_EQ(storage_bytes_held() - held_before, 2000 * (c.blocks - c.freed));
    for (std::size_t i = c.freed; i < c.blocks; ++i) {
      storage_free(blocks[i], 1000);
      storage_free(left[i], 1000);
    }
    EXPECT_EQ(storage_bytes_held(), held_before);
  }
}

} // namespace quorvex
