/*
 * Turns texts into dense ids. get_or_intern hashes the text with the seed, and find_slot probes
 * the power-of-two slot table, comparing the stored high hash half before the bytes. On a miss it
 * grows the table so it stays at most half full, stores the text, appends an Entry and writes the
 * new id into the probed slot. Entries sit at index id minus one, so resolve is one array read.
 */
#include "util/interner.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "util/hash.hpp"
#include "util/internal_error.hpp"

namespace quorvex {

namespace {

constexpr std::size_t kInitialSlots = 64;
// next_chunk_size_ doubles from 4096 until it reaches this, so after eight doublings every later
// chunk is 1 MiB.
constexpr std::size_t kMaxChunkSize = std::size_t{1} << 20;
// Texts at least this long get a chunk of their own instead of ending the current one early.
constexpr std::size_t kLargeText = 1024;

constexpr std::uint64_t kMix0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kMix1 = 0xe7037ed1a0b428dbULL;

// The full 128-bit product folded to 64 bits by XORing its two halves.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// memcpy reads an unaligned word in the host's byte order.
inline std::uint64_t read_u32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline std::uint64_t read_u64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

[[noreturn]] void fail_to_intern() {
  throw InternalError("Failed to get or intern string");
}

} // namespace

Interner::Interner(std::uint32_t max_ids) : seed_(thread_random_seed().k1), max_ids_(max_ids) {}

// The moved-from side gets a null cursor and zero room, so its next small text opens a fresh
// 4096-byte chunk; clear() makes its moved-from vectors certainly empty.
Interner::Interner(Interner&& other) noexcept
    : entries_(std::move(other.entries_)), slots_(std::move(other.slots_)),
      chunks_(std::move(other.chunks_)), chunk_next_(std::exchange(other.chunk_next_, nullptr)),
      chunk_left_(std::exchange(other.chunk_left_, 0)),
      next_chunk_size_(std::exchange(other.next_chunk_size_, 4096)), seed_(other.seed_),
      max_ids_(other.max_ids_) {
  other.entries_.clear();
  other.slots_.clear();
  other.chunks_.clear();
}

Interner& Interner::operator=(Interner&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    slots_ = std::move(other.slots_);
    chunks_ = std::move(other.chunks_);
    chunk_next_ = std::exchange(other.chunk_next_, nullptr);
    chunk_left_ = std::exchange(other.chunk_left_, 0);
    next_chunk_size_ = std::exchange(other.next_chunk_size_, 4096);
    seed_ = other.seed_;
    max_ids_ = other.max_ids_;
    other.entries_.clear();
    other.slots_.clear();
    other.chunks_.clear();
  }
  return *this;
}

// A multiply-fold hash in the manner of wyhash: short texts (most names) are read as at most
// four overlapping words, without a loop or a variable-length copy.
std::uint64_t Interner::hash_text(std::string_view text) const {
  const char* p = text.data();
  const std::size_t len = text.size();
  std::uint64_t seed = seed_;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      // For lengths 4 to 7, mid is 0 and the first and last four bytes are each read twice. For
      // length 10, mid is 4: a reads bytes 0-3 and 4-7, b reads 6-9 and 2-5.
      const std::size_t mid = (len >> 3) << 2;
      a = (read_u32(p) << 32) | read_u32(p + mid);
      b = (read_u32(p + len - 4) << 32) | read_u32(p + len - 4 - mid);
    } else if (len > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      // Lengths 1 to 3 take the first, middle and last bytes; at length 1 all three are u[0].
      a = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[len >> 1]} << 8) | u[len - 1];
    }
  } else {
    std::size_t i = len;
    while (i > 16) {
      seed = mum(read_u64(p) ^ kMix1, read_u64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // Here i is 1 to 16, so these reads reach back over bytes already hashed and always cover the
    // last 16 bytes.
    a = read_u64(p + i - 16);
    b = read_u64(p + i - 8);
  }
  const unsigned __int128 r = static_cast<unsigned __int128>(a ^ kMix1) * (b ^ seed);
  return mum(static_cast<std::uint64_t>(r) ^ kMix0 ^ len,
             static_cast<std::uint64_t>(r >> 64) ^ kMix1);
}

std::size_t Interner::find_slot(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto high = static_cast<std::uint32_t>(hash >> 32);
  // The home slot is the low 32 bits masked. grow_table uses the stored hash_low for the same
  // purpose, so texts are never rehashed.
  std::size_t i = static_cast<std::uint32_t>(hash) & mask;
  for (;;) {
    const Slot& s = slots_[i];
    // Nothing is ever removed, so an empty slot ends the run. A table at most half full always has
    // one, which ends the loop.
    if (s.id == 0) return i;
    if (s.hash_high == high) {
      const Entry& e = entries_[s.id - 1];
      // memcmp is skipped for an empty text, whose data pointer may be null.
      if (e.length == text.size() &&
          (text.empty() || std::memcmp(e.text, text.data(), text.size()) == 0)) {
        return i;
      }
    }
    i = (i + 1) & mask;
  }
}

void Interner::grow_table() {
  const std::size_t capacity = slots_.empty() ? kInitialSlots : slots_.size() * 2;
  // Built aside and swapped in, so a failed allocation leaves the old table intact.
  std::vector<Slot> grown(capacity, Slot{0, 0});
  const std::size_t mask = capacity - 1;
  for (const Slot& s : slots_) {
    if (s.id == 0) continue;
    std::size_t i = entries_[s.id - 1].hash_low & mask;
    while (grown[i].id != 0)
      i = (i + 1) & mask;
    grown[i] = s;
  }
  slots_.swap(grown);
}

const char* Interner::store_text(std::string_view text, StopAsker stop, const void* context) {
  const std::size_t n = text.size();
  // Empty texts all point at one literal and use no chunk.
  if (n == 0) return "";
  char* dest;
  // A long text gets a chunk of exactly its size, popped again when stop interrupts the copy,
  // which leaves the current small-text chunk untouched.
  if (n >= kLargeText) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    dest = chunks_.back().get();
    if (!copy_in_stretches(dest, text.data(), n, stop, context)) {
      chunks_.pop_back();
      return nullptr;
    }
    return dest;
  } else {
    // A text that does not fit abandons the rest of the current chunk: with 10 bytes left and 20
    // needed, those 10 stay unused.
    if (n > chunk_left_) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(next_chunk_size_));
      chunk_next_ = chunks_.back().get();
      chunk_left_ = next_chunk_size_;
      if (next_chunk_size_ < kMaxChunkSize) next_chunk_size_ *= 2;
    }
    dest = chunk_next_;
    chunk_next_ += n;
    chunk_left_ -= n;
  }
  std::memcpy(dest, text.data(), n);
  return dest;
}

Spur Interner::get_or_intern(std::string_view text) {
  // Without a stop asker store_text never answers nullptr, so the optional always holds an id.
  return *get_or_intern(text, nullptr, nullptr);
}

std::optional<Spur> Interner::get_or_intern(std::string_view text, StopAsker stop,
                                            const void* context) {
  const std::uint64_t hash = hash_text(text);
  std::size_t i = 0;
  if (!slots_.empty()) {
    i = find_slot(text, hash);
    if (slots_[i].id != 0) return slots_[i].id;
  }
  // The length must fit Entry's 32-bit field.
  if (entries_.size() >= max_ids_ || text.size() > 0xFFFFFFFFu) fail_to_intern();
  // Keep the table at most half full, so probe runs stay short.
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    grow_table();
    // The new mask moves the home slot, so the probe is repeated.
    i = find_slot(text, hash);
  }
  const char* stored = store_text(text, stop, context);
  // When stopped, the table may already be grown but slot i stays empty and no id is issued.
  if (stored == nullptr) return std::nullopt;
  entries_.push_back(
      Entry{stored, static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(hash)});
  // The id is the new entry count, so ids run densely from 1.
  const auto id = static_cast<Spur>(entries_.size());
  slots_[i] = Slot{id, static_cast<std::uint32_t>(hash >> 32)};
  return id;
}

Interner Interner::copy() const {
  Interner out(max_ids_);
  // Slots are copied as they are, and their positions derive from this seed, so the copy must hash
  // with the same one.
  out.seed_ = seed_;
  out.slots_ = slots_;
  std::size_t total = 0;
  for (const Entry& e : entries_)
    total += e.length;
  out.entries_.reserve(entries_.size());
  char* block = nullptr;
  // One block holds every nonempty text back to back; the copy's zero chunk_left_ makes its next
  // small text open a new chunk.
  if (total > 0) {
    out.chunks_.push_back(std::make_unique_for_overwrite<char[]>(total));
    block = out.chunks_.back().get();
  }
  for (const Entry& e : entries_) {
    if (e.length == 0) {
      out.entries_.push_back(Entry{"", 0, e.hash_low});
      continue;
    }
    std::memcpy(block, e.text, e.length);
    out.entries_.push_back(Entry{block, e.length, e.hash_low});
    block += e.length;
  }
  // Later texts go to chunks of their own, as large as this interner's next one would be.
  out.next_chunk_size_ = next_chunk_size_;
  return out;
}

Interner Interner::copy_sharing_texts() const {
  Interner out(max_ids_);
  out.seed_ = seed_;
  out.slots_ = slots_;
  // The entries keep pointers into this interner's chunks while out's chunk list is empty, so out
  // never frees them.
  out.entries_ = entries_;
  out.next_chunk_size_ = next_chunk_size_;
  return out;
}

std::optional<Spur> Interner::get(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& s = slots_[find_slot(text, hash_text(text))];
  if (s.id == 0) return std::nullopt;
  return s.id;
}

std::string_view Interner::resolve(Spur id) const {
  // Id 0 and any id above the entry count were never issued.
  if (id == 0 || id > entries_.size()) [[unlikely]] {
    throw InternalError("interned id " + std::to_string(id) + " was never issued");
  }
  const Entry& e = entries_[id - 1];
  return std::string_view(e.text, e.length);
}

} // namespace quorvex
