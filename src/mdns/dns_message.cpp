/*
 * Converts between DNS wire bytes and DnsMessage. decode_message checks the header's counts, then
 * takes a Reader through the questions and the three record sections with one shared position; the
 * first failure ends the decoding and no partial message comes back. encode_message fills one
 * Writer, whose table of name offsets spans the whole message, so that later names can point into
 * earlier ones. canonical_data builds a separate form, without compression, meant for comparing
 * record data.
 */
#include "mdns/dns_message.h"

#include <algorithm>
#include <map>

namespace bf::mdns {

namespace {

MdnsError malformed(const char* text) {
  return MdnsError{MdnsErrorKind::Malformed, text};
}

// Reads from one received message. Every read checks the bytes left first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }

  // Reads big-endian and advances `pos` only on success. Testing `pos` against the size first
  // keeps the subtraction from wrapping.
  bool u16(std::size_t& pos, std::uint16_t& out) const {
    if (pos > bytes_.size() || bytes_.size() - pos < 2) return false;
    out = static_cast<std::uint16_t>((bytes_[pos] << 8) | bytes_[pos + 1]);
    pos += 2;
    return true;
  }

  // If only the first half can be read, `pos` has already moved by two; the caller must give up on
  // failure, as record() does.
  bool u32(std::size_t& pos, std::uint32_t& out) const {
    std::uint16_t hi = 0;
    std::uint16_t lo = 0;
    if (!u16(pos, hi) || !u16(pos, lo)) return false;
    out = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }

  // A name starting at `pos`, whose own bytes (before any pointer) must end by `end`.
  // Pointers must point before the label sequence they continue, so every jump moves
  // strictly backwards and no chain can loop; the hop cap bounds the work anyway.
  Result<DnsName, MdnsError> name(std::size_t& pos, std::size_t end) const {
    DnsName out;
    // `cursor` follows the labels wherever pointers lead, while `pos` is set once, to the byte
    // after the name's own part, where the caller reads on.
    std::size_t cursor = pos;
    std::size_t limit = end;
    std::size_t segment_start = pos;
    // Starts at one for the closing zero byte, which counts towards the 255.
    std::size_t wire = 1;
    int hops = 0;
    bool jumped = false;
    for (;;) {
      if (cursor >= limit) return fail(malformed("name runs past its data"));
      std::uint8_t len = bytes_[cursor];
      if ((len & 0xC0) == 0xC0) {
        if (cursor + 1 >= limit) return fail(malformed("truncated compression pointer"));
        // The low 14 bits are an offset from the start of the message: the bytes C0 0C give 12,
        // the first byte after the header.
        std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | bytes_[cursor + 1];
        // Compared with the start of the segment, not with the cursor: in a segment begun at 20, a
        // pointer at 30 may lead to 12 but not to 20 or 25, from where the labels would run into
        // the same pointer again.
        if (target >= segment_start) return fail(malformed("compression pointer not backwards"));
        if (++hops > MAX_POINTER_HOPS) return fail(malformed("too many compression pointers"));
        if (!jumped) pos = cursor + 2;
        jumped = true;
        cursor = target;
        segment_start = target;
        // The labels now lie elsewhere in the message, so the end of the record data no longer
        // bounds them.
        limit = bytes_.size();
        continue;
      }
      // Only the prefixes 01 and 10 are left to reject here; below this line `len` is at most 63.
      if ((len & 0xC0) != 0) return fail(malformed("unknown label type"));
      if (len == 0) {
        if (!jumped) pos = cursor + 1;
        return out;
      }
      if (limit - cursor - 1 < len) return fail(malformed("truncated label"));
      // Counted across jumps, so a short compressed name cannot expand past the limit.
      wire += len + 1u;
      if (wire > MAX_NAME_WIRE_BYTES) return fail(malformed("name longer than 255 bytes"));
      out.labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + cursor + 1), len);
      cursor += 1u + len;
    }
  }

  // Needs pos <= end <= size, which record() checks before the call. `pos` is a copy: the caller
  // steps over the data by its declared length, not by what was parsed here.
  Result<RecordData, MdnsError> data(std::uint16_t type, std::size_t pos, std::size_t end) const {
    switch (type) {
      case rr_type::PTR: {
        auto target = name(pos, end);
        if (!target) return fail(target.error());
        // The name must fill the data exactly; bytes left over after it are an error.
        if (pos != end) return fail(malformed("PTR data length mismatch"));
        RecordData out(std::in_place_type<PtrData>);
        std::get<PtrData>(out).target = std::move(*target);
        return out;
      }
      case rr_type::SRV: {
        SrvData srv;
        // With six bytes present the three reads below cannot fail, which is why their results are
        // dropped.
        if (end - pos < 6) return fail(malformed("truncated SRV data"));
        (void)u16(pos, srv.priority);
        (void)u16(pos, srv.weight);
        (void)u16(pos, srv.port);
        auto target = name(pos, end);
        if (!target) return fail(target.error());
        if (pos != end) return fail(malformed("SRV data length mismatch"));
        srv.target = std::move(*target);
        return RecordData{std::move(srv)};
      }
      case rr_type::TXT: {
        TxtData txt;
        // Each string is a length byte and that many bytes: 03 61 3D 62 gives "a=b". Data of
        // length zero gives no strings.
        while (pos < end) {
          std::size_t len = bytes_[pos];
          if (end - pos - 1 < len) return fail(malformed("truncated TXT string"));
          txt.strings.emplace_back(reinterpret_cast<const char*>(bytes_.data() + pos + 1), len);
          pos += 1 + len;
        }
        return RecordData{std::move(txt)};
      }
      case rr_type::A: {
        if (end - pos != 4) return fail(malformed("A data is not 4 bytes"));
        AData a;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), 4, a.address.begin());
        return RecordData{a};
      }
      // Types without a case of their own, such as AAAA and NSEC, keep their bytes uninterpreted.
      default:
        return RecordData{
            RawData{std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(pos),
                                              bytes_.begin() + static_cast<std::ptrdiff_t>(end))}};
    }
  }

  Result<DnsRecord, MdnsError> record(std::size_t& pos) const {
    DnsRecord rr;
    auto owner = name(pos, bytes_.size());
    if (!owner) return fail(owner.error());
    rr.name = std::move(*owner);
    std::uint16_t rclass = 0;
    std::uint16_t length = 0;
    if (!u16(pos, rr.type) || !u16(pos, rclass) || !u32(pos, rr.ttl) || !u16(pos, length)) {
      return fail(malformed("truncated record header"));
    }
    // The top bit is split off the class: 0x8001 becomes class 1 with cache_flush set.
    rr.rclass = rclass & 0x7FFF;
    rr.cache_flush = (rclass & 0x8000) != 0;
    // This bounds the range handed to data(), which relies on it when it indexes the bytes
    // directly.
    if (bytes_.size() - pos < length) return fail(malformed("record data runs past the message"));
    auto data_result = data(rr.type, pos, pos + length);
    if (!data_result) return fail(data_result.error());
    rr.data = std::move(*data_result);
    pos += length;
    return rr;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Builds one message; remembers where each name suffix was written for compression.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }

  // Tries the longest suffix first, so the first hit saves the most. If "_a._tcp.local" was
  // written at offset 12, "_tcp.local" is known at 15, and a later "x._tcp.local" becomes the
  // label "x" and the pointer C0 0F. Each new suffix is recorded before its label is written, when
  // the output size is still the offset of its length byte.
  Result<void, MdnsError> name(const DnsName& name) {
    if (auto checked = check_name(name); !checked) return checked;
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
      std::vector<std::string> suffix(name.labels.begin() + static_cast<std::ptrdiff_t>(i),
                                      name.labels.end());
      // The table compares labels byte for byte, so a name that differs in case is not pointed at
      // the earlier one and keeps its own spelling.
      if (auto it = offsets_.find(suffix); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // Pointers hold 14 bits of offset.
      if (out.size() < 0x3FFF) offsets_.emplace(std::move(suffix), out.size());
      const auto& label = name.labels[i];
      u8(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    u8(0);
    return {};
  }

  // The variant's alternative picks the layout, not the record's type field, which record() writes
  // separately; whoever builds a DnsRecord must keep the two in step.
  Result<void, MdnsError> data(const RecordData& data) {
    if (auto* ptr = std::get_if<PtrData>(&data)) return name(ptr->target);
    if (auto* srv = std::get_if<SrvData>(&data)) {
      u16(srv->priority);
      u16(srv->weight);
      u16(srv->port);
      return name(srv->target);
    }
    if (auto* txt = std::get_if<TxtData>(&data)) {
      // RFC 6763 section 6.1: an empty TXT record still holds one empty string.
      if (txt->strings.empty()) u8(0);
      for (const auto& s : txt->strings) {
        if (s.size() > 255) {
          return fail(MdnsError{MdnsErrorKind::InvalidTxt, "TXT string longer than 255 bytes"});
        }
        u8(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      return {};
    }
    if (auto* a = std::get_if<AData>(&data)) {
      out.insert(out.end(), a->address.begin(), a->address.end());
      return {};
    }
    const auto& raw = std::get<RawData>(data);
    out.insert(out.end(), raw.bytes.begin(), raw.bytes.end());
    return {};
  }

  Result<void, MdnsError> record(const DnsRecord& rr) {
    if (auto r = name(rr.name); !r) return r;
    u16(rr.type);
    u16(static_cast<std::uint16_t>((rr.rclass & 0x7FFF) | (rr.cache_flush ? 0x8000 : 0)));
    u32(rr.ttl);
    // Compression makes the data's length unknown until it is written, so two zero bytes hold the
    // place and are patched afterwards. For an A record with `length_at` 40, the output ends at 46
    // and 46 - 40 - 2 gives 4.
    std::size_t length_at = out.size();
    u16(0);
    if (auto r = data(rr.data); !r) return r;
    std::size_t length = out.size() - length_at - 2;
    if (length > 0xFFFF) return fail(MdnsError{MdnsErrorKind::Malformed, "record data too long"});
    out[length_at] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
    return {};
  }

 private:
  std::map<std::vector<std::string>, std::size_t> offsets_;
};

// The length bytes keep label boundaries apart, so the labels "a", "b" and the single label "ab"
// give different bytes.
void append_canonical_name(std::vector<std::uint8_t>& out, const DnsName& name) {
  for (const auto& label : name.labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    for (char c : label) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      out.push_back(static_cast<std::uint8_t>(lower));
    }
  }
  out.push_back(0);
}

}  // namespace

Result<DnsMessage, MdnsError> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_MESSAGE_BYTES) return fail(malformed("message too large"));
  Reader reader(bytes);
  DnsMessage msg;
  std::size_t pos = 0;
  std::uint16_t counts[4] = {};
  // Six 16-bit fields make the 12-byte header. The counts come in the order questions, answers,
  // authorities, additionals, so counts[s + 1] belongs to sections[s] below.
  if (!reader.u16(pos, msg.id) || !reader.u16(pos, msg.flags) || !reader.u16(pos, counts[0]) ||
      !reader.u16(pos, counts[1]) || !reader.u16(pos, counts[2]) || !reader.u16(pos, counts[3])) {
    return fail(malformed("truncated header"));
  }
  // A question takes at least 5 bytes and a record at least 11: reject counts the message
  // cannot hold before reserving anything.
  std::size_t least = counts[0] * 5u + (counts[1] + counts[2] + counts[3]) * 11u;
  if (least > bytes.size() - pos) return fail(malformed("counts larger than the message"));

  msg.questions.reserve(counts[0]);
  for (unsigned i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto qname = reader.name(pos, bytes.size());
    if (!qname) return fail(qname.error());
    q.name = std::move(*qname);
    std::uint16_t qclass = 0;
    if (!reader.u16(pos, q.type) || !reader.u16(pos, qclass)) {
      return fail(malformed("truncated question"));
    }
    q.qclass = qclass & 0x7FFF;
    q.unicast_response = (qclass & 0x8000) != 0;
    msg.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&msg.answers, &msg.authorities, &msg.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (unsigned i = 0; i < counts[s + 1]; ++i) {
      auto rr = reader.record(pos);
      if (!rr) return fail(rr.error());
      sections[s]->push_back(std::move(*rr));
    }
  }
  // Bytes after the last counted record are ignored.
  return msg;
}

Result<std::vector<std::uint8_t>, MdnsError> encode_message(const DnsMessage& message) {
  const std::vector<DnsRecord>* sections[3] = {&message.answers, &message.authorities,
                                               &message.additionals};
  // The header holds 16-bit counts; a larger section would have its count cut by the casts below.
  if (message.questions.size() > 0xFFFF || message.answers.size() > 0xFFFF ||
      message.authorities.size() > 0xFFFF || message.additionals.size() > 0xFFFF) {
    return fail(MdnsError{MdnsErrorKind::Malformed, "too many entries"});
  }
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<std::uint16_t>(message.questions.size()));
  for (const auto* section : sections) w.u16(static_cast<std::uint16_t>(section->size()));
  for (const auto& q : message.questions) {
    if (auto r = w.name(q.name); !r) return fail(r.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : sections) {
    for (const auto& rr : *section) {
      if (auto r = w.record(rr); !r) return fail(r.error());
    }
  }
  // Checked once at the end, because the size is known only after compression.
  if (w.out.size() > MAX_MESSAGE_BYTES) {
    return fail(MdnsError{MdnsErrorKind::Malformed, "message larger than 9000 bytes"});
  }
  // A member of a local is not moved implicitly, so without std::move the buffer would be copied.
  return std::move(w.out);
}

std::vector<std::uint8_t> canonical_data(const DnsRecord& record) {
  std::vector<std::uint8_t> out;
  if (auto* ptr = std::get_if<PtrData>(&record.data)) {
    append_canonical_name(out, ptr->target);
  } else if (auto* srv = std::get_if<SrvData>(&record.data)) {
    // High byte first, so comparing the bytes orders these fields by their numeric value.
    for (std::uint16_t v : {srv->priority, srv->weight, srv->port}) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    append_canonical_name(out, srv->target);
  } else if (auto* txt = std::get_if<TxtData>(&record.data)) {
    // No strings and one empty string both give a single zero byte, matching what Writer::data
    // sends.
    if (txt->strings.empty()) out.push_back(0);
    for (const auto& s : txt->strings) {
      // There is no way to report an error here, so a string is cut to what its length byte can
      // state.
      out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), 255)));
      out.insert(out.end(), s.begin(),
                 s.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(s.size(), 255)));
    }
  } else if (auto* a = std::get_if<AData>(&record.data)) {
    out.assign(a->address.begin(), a->address.end());
  } else {
    out = std::get<RawData>(record.data).bytes;
  }
  return out;
}

}  // namespace bf::mdns
