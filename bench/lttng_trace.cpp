/*
 * Turns the trace folders under a directory into one time-ordered sequence of records. Each
 * metadata file is unpacked to text and checked against the declarations that the fixed byte
 * offsets below depend on; the check also picks the event header form. Every regular file beside
 * it is then mapped as a Stream, which holds one decoded event at a time. The merge loop takes the
 * stream with the earliest event, hands over or counts that event, and advances that stream alone.
 * An error at any stage ends the read with false.
 */
#include "lttng_trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace ravelin::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMetadataMagic = 0x75D11D57;
constexpr std::uint32_t kPacketMagic = 0xC1FC1FC1;
constexpr std::size_t kMetadataHeader = 37;  // magic, uuid, checksum, sizes, schemes, version
// The header is magic 4, uuid 16, stream id 4 and instance id 8 bytes; the context is six 64-bit
// fields and a 32-bit cpu id. Changing either declaration in kRequired means changing this and the
// offsets in EnterPacket.
constexpr std::size_t kPacketHeader = 84;    // packet.header (32 bytes) + packet_context (52)

// Little-endian reads at any offset (the packets are byte-aligned).
std::uint64_t Le(const unsigned char* p, int bytes) {
  // Starts from the highest byte, so 34 12 (hex) reads as 0x1234. At most 8 bytes fit the result,
  // and the caller must have checked that they exist.
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string Squeeze(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (!std::isspace(static_cast<unsigned char>(ch))) out += ch;
  return out;
}

// Resumes one character after each match, so overlapping matches count too. The needle must
// already be squeezed when the text is.
std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// The metadata's text, unpacked from its packets when it has them.
bool MetadataText(const fs::path& file, std::string* text, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened has the fail bit without the end bit. An empty file passes here
  // and is refused by CheckMetadata for its missing declarations.
  if (!in.good() && !in.eof()) {
    *error = "cannot read " + file.string();
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // Without the packet magic the whole file is taken as plain metadata text.
  if (raw.size() < 4 || Le(p, 4) != kMetadataMagic) {
    *text = raw;
    return true;
  }
  text->clear();
  for (std::size_t at = 0; at < raw.size();) {
    if (raw.size() - at < kMetadataHeader || Le(p + at, 4) != kMetadataMagic) {
      *error = "a metadata packet without its header in " + file.string();
      return false;
    }
    // The header gives both sizes in bits: content covers the header and the text, packet also the
    // padding after them.
    const std::size_t content = Le(p + at + 24, 4) / 8, packet = Le(p + at + 28, 4) / 8;
    // These bounds keep the append inside the file, and a packet of at least the header's size
    // makes the loop move forward.
    if (content < kMetadataHeader || packet < content || packet > raw.size() - at ||
        p[at + 32] != 0 || p[at + 33] != 0) {
      *error = "a metadata packet that is compressed, encrypted or cut in " + file.string();
      return false;
    }
    text->append(raw, at + kMetadataHeader, content - kMetadataHeader);
    at += packet;
  }
  return true;
}

// The declarations the decoder below relies on, whitespace aside.
const char* const kRequired[] = {
    "byte_order = le;",
    "typealias integer { size = 16; align = 8; signed = false; } := uint16_t;",
    "typealias integer { size = 32; align = 8; signed = false; } := uint32_t;",
    "typealias integer { size = 64; align = 8; signed = false; } := uint64_t;",
    "typealias integer { size = 64; align = 8; signed = false; } := unsigned long;",
    "typealias integer { size = 27; align = 1; signed = false; map = clock.monotonic.value; } := "
    "uint27_clock_monotonic_t;",
    "typealias integer { size = 32; align = 8; signed = false; map = clock.monotonic.value; } := "
    "uint32_clock_monotonic_t;",
    "typealias integer { size = 64; align = 8; signed = false; map = clock.monotonic.value; } := "
    "uint64_clock_monotonic_t;",
    "packet.header := struct { uint32_t magic; uint8_t uuid[16]; uint32_t stream_id; uint64_t "
    "stream_instance_id; };",
    "struct packet_context { uint64_clock_monotonic_t timestamp_begin; uint64_clock_monotonic_t "
    "timestamp_end; uint64_t content_size; uint64_t packet_size; uint64_t packet_seq_num; unsigned "
    "long "
    "events_discarded; uint32_t cpu_id; };",
    "event { name = \"ravelin_bench:record\"; id = 0; stream_id = 0;",
    "fields := struct { integer { size = 64; align = 8; signed = 0; encoding = none; base = 10; } "
    "_run; "
    "integer { size = 32; align = 8; signed = 0; encoding = none; base = 10; } __text_length; "
    "integer { "
    "size = 8; align = 8; signed = 1; encoding = UTF8; base = 10; } _text[ __text_length ]; };",
};
// The header forms set the sizes Advance steps over. Large: 2 + 4 = 6 bytes, or 2 + 4 + 8 = 14
// extended. Compact: 5 + 27 bits = 4 bytes, or 14 - 1 = 13 extended, since the 5-bit id is padded
// to a full byte there.
const char kLargeHeader[] =
    "struct event_header_large { enum : uint16_t { compact = 0 ... 65534, extended = 65535 } id; "
    "variant "
    "<id> { struct { uint32_clock_monotonic_t timestamp; } compact; struct { uint32_t id; "
    "uint64_clock_monotonic_t timestamp; } extended; } v; } align(8);";
const char kCompactHeader[] =
    "struct event_header_compact { enum : uint5_t { compact = 0 ... 30, extended = 31 } id; "
    "variant <id> "
    "{ struct { uint27_clock_monotonic_t timestamp; } compact; struct { uint32_t id; "
    "uint64_clock_monotonic_t timestamp; } extended; } v; } align(8);";

// Checks the layout; *large tells which event header the stream uses.
bool CheckMetadata(const std::string& text, bool* large, std::string* error) {
  // Both sides lose their whitespace before comparing, so line breaks and indentation in the
  // metadata do not matter, but the order of the fields does.
  const std::string m = Squeeze(text);
  for (const char* r : kRequired)
    if (m.find(Squeeze(r)) == std::string::npos) {
      *error = std::string("the trace's metadata lacks `") + r + "`";
      return false;
    }
  const std::string stream_large = Squeeze(
      "stream { id = 0; event.header := struct event_header_large; packet.context := struct "
      "packet_context; };");
  const std::string stream_compact = Squeeze(
      "stream { id = 0; event.header := struct event_header_compact; packet.context := struct "
      "packet_context; };");
  // Advance knows a single payload layout, so a second event or stream class would leave it unable
  // to find where an event ends.
  if (Count(m, "stream{") != 1 || Count(m, "event{") != 1) {
    *error = "the trace has more than one stream class or event";
    return false;
  }
  if (m.find(stream_large) != std::string::npos &&
      m.find(Squeeze(kLargeHeader)) != std::string::npos) {
    *large = true;
  } else if (m.find(stream_compact) != std::string::npos &&
             m.find(Squeeze(kCompactHeader)) != std::string::npos) {
    *large = false;
  } else {
    *error = "the trace's stream has another event header or context";
    return false;
  }
  return true;
}

// One stream file, mapped, and the event it stands at.
class Stream {
 public:
  // The mapping belongs to this object and text() points into it. A copy would unmap it twice;
  // ReadLttngTrace holds streams by unique_ptr, so a growing vector moves only pointers.
  ~Stream() {
    if (base_ != nullptr) munmap(const_cast<unsigned char*>(base_), size_);
  }
  // Ends by decoding the first event, so after success has() is already meaningful. Meant to be
  // called once per object.
  bool Open(const fs::path& file, bool large, std::string* error) {
    large_ = large;
    name_ = file.string();
    const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      *error = "cannot open " + name_;
      return false;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero. An empty file stays unmapped, and Advance ends at once
    // because next_packet_ and size_ are both 0.
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        *error = "cannot map " + name_;
        return false;
      }
      // Set only after the MAP_FAILED test, so the destructor does not unmap a failed mapping. The
      // mapping outlives the descriptor closed below.
      base_ = static_cast<const unsigned char*>(p);
      madvise(p, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
    next_packet_ = 0;
    pos_ = end_ = 0;
    return Advance(error);
  }

  bool has() const { return has_; }
  std::uint64_t time() const { return time_; }
  std::uint64_t run() const { return run_; }
  const char* text() const { return text_; }
  std::size_t length() const { return length_; }
  std::uint64_t discarded() const { return discarded_; }

  // Decodes the next event; has() turns false at the end of the file.
  bool Advance(std::string* error) {
    // A loop, because a packet may hold a header and no events; several such packets in a row are
    // passed over.
    while (pos_ >= end_) {
      if (next_packet_ == size_) {
        has_ = false;
        return true;
      }
      if (!EnterPacket(error)) return false;
    }
    const unsigned char* p = base_;
    std::size_t at = pos_;
    // Checks against the end of the content, not of the packet, so padding is not read as an
    // event. It sees the current `at`, which moves only past bytes already checked, so the
    // subtraction cannot go below zero.
    auto need = [&](std::size_t n) {
      if (end_ - at >= n) return true;
      *error = "an event cut at the end of a packet in " + name_;
      return false;
    };
    std::uint64_t id = 0;
    if (large_) {
      if (!need(2)) return false;
      id = Le(p + at, 2);
      at += 2;
      // 65535 marks the extended form: the real id and a full 64-bit timestamp follow.
      if (id == 65535) {
        if (!need(12)) return false;
        id = Le(p + at, 4);
        time_ = Le(p + at + 4, 8);
        at += 12;
      } else {
        if (!need(4)) return false;
        time_ = Widen(Le(p + at, 4), 32);
        at += 4;
      }
    } else {
      if (!need(1)) return false;
      if ((p[at] & 31) == 31) {
        if (!need(13)) return false;
        id = Le(p + at + 1, 4);
        time_ = Le(p + at + 5, 8);
        at += 13;
      } else {
        if (!need(4)) return false;
        // The id is in the low 5 bits and the time in the 27 above: v = 64 gives id 0 and time 2.
        const std::uint64_t v = Le(p + at, 4);
        id = v & 31;
        time_ = Widen(v >> 5, 27);
        at += 4;
      }
    }
    if (id != 0) {
      *error = "an event of another class in " + name_;
      return false;
    }
    // The fixed part of the payload: run number, 8 bytes, and text length, 4.
    if (!need(12)) return false;
    run_ = Le(p + at, 8);
    length_ = static_cast<std::size_t>(Le(p + at + 8, 4));
    at += 12;
    if (!need(length_)) return false;
    // Points into the mapping, with no NUL at the end; use it with length().
    text_ = reinterpret_cast<const char*>(p + at);
    pos_ = at + length_;
    has_ = true;
    return true;
  }

 private:
  bool EnterPacket(std::string* error) {
    const std::size_t at = next_packet_;
    const unsigned char* p = base_ + at;
    // The size is tested first, so the reads after it stay inside the file. Bytes 20 to 23 hold
    // the stream id, which must be the one class that CheckMetadata accepted.
    if (size_ - at < kPacketHeader || Le(p, 4) != kPacketMagic || Le(p + 20, 4) != 0) {
      *error = "a packet without its header in " + name_;
      return false;
    }
    // Sizes in bits again: content 8000 and packet 32768 put end_ 1000 bytes and next_packet_ 4096
    // bytes after the packet's start.
    const std::uint64_t content = Le(p + 48, 8), packet = Le(p + 56, 8);
    if (content % 8 != 0 || packet % 8 != 0 || content / 8 < kPacketHeader || packet < content ||
        packet / 8 > size_ - at) {
      *error = "a packet whose sizes do not fit in " + name_;
      return false;
    }
    // The packet's begin timestamp supplies the high bits for the shortened timestamps that
    // follow.
    clock_ = Le(p + 32, 8);
    discarded_ = Le(p + 72, 8);  // the stream's count so far
    pos_ = at + kPacketHeader;
    end_ = at + static_cast<std::size_t>(content / 8);
    next_packet_ = at + static_cast<std::size_t>(packet / 8);
    return true;
  }
  // A timestamp of `bits` low bits, against the last full one: it wrapped
  // when it reads below the last one's low bits.
  std::uint64_t Widen(std::uint64_t low, int bits) {
    // With 32 bits, clock_ 0x1FFFFFFF0 and low 0x10, joining them gives 0x100000010; 0x10 is below
    // 0xFFFFFFF0, so one wrap is added: 0x200000010. Only one wrap can be noticed, and equal low
    // bits count as no wrap.
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    std::uint64_t t = (clock_ & ~mask) | low;
    if (low < (clock_ & mask)) t += mask + 1;
    clock_ = t;
    return t;
  }

  std::string name_;
  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
  bool large_ = true;
  // Byte offsets from base_: the next undecoded event, the end of the current packet's content,
  // and the start of the packet after it.
  std::size_t next_packet_ = 0, pos_ = 0, end_ = 0;
  std::uint64_t clock_ = 0, discarded_ = 0;
  bool has_ = false;
  std::uint64_t time_ = 0, run_ = 0;
  const char* text_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace

bool ReadLttngTrace(const std::string& dir, std::uint64_t run,
                    const std::function<void(const char*, std::size_t)>& each, TraceStats* stats,
                    std::string* error) {
  *stats = TraceStats{};
  std::vector<std::unique_ptr<Stream>> streams;
  std::error_code ec;
  bool found = false;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() != "metadata") continue;
    found = true;
    std::string text;
    bool large = true;
    if (!MetadataText(it->path(), &text, error) || !CheckMetadata(text, &large, error))
      return false;
    // Looks only in the metadata's own folder, not below it, so each stream is decoded with the
    // header form its own metadata declares.
    for (const auto& entry : fs::directory_iterator(it->path().parent_path(), ec)) {
      if (!entry.is_regular_file() || entry.path().filename() == "metadata") continue;
      auto s = std::make_unique<Stream>();
      if (!s->Open(entry.path(), large, error)) return false;
      streams.push_back(std::move(s));
    }
  }
  if (ec) {
    *error = "cannot list " + dir + ": " + ec.message();
    return false;
  }
  if (!found) {
    *error = "no trace under " + dir;
    return false;
  }
  stats->streams = streams.size();
  for (;;) {
    Stream* oldest = nullptr;
    // Relies on each stream being in time order itself. On equal times the stream opened first
    // wins.
    for (auto& s : streams)
      if (s->has() && (oldest == nullptr || s->time() < oldest->time())) oldest = s.get();
    if (oldest == nullptr) break;
    if (oldest->run() == run) {
      // The text lies in a mapping that goes away when this function returns, so the callback must
      // copy what it wants to keep.
      each(oldest->text(), oldest->length());
      ++stats->events;
    } else {
      ++stats->foreign;
    }
    // On failure the callback has already seen the earlier records, and stats->discarded is still
    // 0.
    if (!oldest->Advance(error)) return false;
  }
  // Each packet carries a running count, so the value from a stream's last packet is its total.
  // Summing has to wait until every stream has reached its end.
  for (auto& s : streams) stats->discarded += s->discarded();
  return true;
}

}  // namespace ravelin::bench
