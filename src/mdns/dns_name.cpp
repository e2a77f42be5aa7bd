/*
 * Converts between dotted text and lists of labels, checks names against the DNS size limits and
 * compares them. parse_name undoes escapes and passes its result through check_name, while
 * name_text and name_key turn labels back into escaped text. Case is folded for ASCII letters
 * only, so other bytes, UTF-8 included, must match exactly.
 */
#include "mdns/dns_name.h"

namespace bf::mdns {

namespace {

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<DnsName, MdnsError> parse_name(std::string_view text) {
  DnsName name;
  std::string label;
  // Tells whether the current label has a byte yet, so that "a..b" is refused while the final dot
  // of "a.b." adds no label.
  bool label_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        return fail(MdnsError{MdnsErrorKind::InvalidName, "name ends inside an escape"});
      }
      // Three digits form one decimal byte: "\046" puts a dot inside the label instead of ending
      // it. With fewer digits only the next character is taken, so "\4" gives "4".
      if (i + 3 < text.size() && is_digit(text[i + 1]) && is_digit(text[i + 2]) &&
          is_digit(text[i + 3])) {
        int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (value > 255) {
          return fail(MdnsError{MdnsErrorKind::InvalidName, "escaped byte above 255"});
        }
        label.push_back(static_cast<char>(value));
        i += 3;
      } else {
        label.push_back(text[i + 1]);
        i += 1;
      }
      label_started = true;
    } else if (c == '.') {
      if (!label_started) {
        // A lone "." is the root; an empty label anywhere else is an error.
        if (text.size() == 1) break;
        return fail(MdnsError{MdnsErrorKind::InvalidName, "empty label"});
      }
      name.labels.push_back(std::move(label));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      label.clear();
      label_started = false;
    } else {
      label.push_back(c);
      label_started = true;
    }
  }
  // Text without a final dot leaves its last label here; "a.b" and "a.b." give the same name.
  if (label_started) name.labels.push_back(std::move(label));
  if (auto checked = check_name(name); !checked) return fail(checked.error());
  return name;
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string name_text(const DnsName& name) {
  if (name.labels.empty()) return ".";
  std::string out;
  for (const auto& label : name.labels) {
    out += escape_label(label);
    out.push_back('.');
  }
  return out;
}

std::size_t wire_length(const DnsName& name) {
  // One for the closing zero byte, then a length byte per label: "_tcp.local" takes 1 + 5 + 6 =
  // 12.
  std::size_t total = 1;
  for (const auto& label : name.labels) total += label.size() + 1;
  return total;
}

Result<void, MdnsError> check_name(const DnsName& name) {
  for (const auto& label : name.labels) {
    if (label.empty()) return fail(MdnsError{MdnsErrorKind::InvalidName, "empty label"});
    if (label.size() > MAX_LABEL_BYTES) {
      return fail(MdnsError{MdnsErrorKind::InvalidName, "label longer than 63 bytes"});
    }
  }
  if (wire_length(name) > MAX_NAME_WIRE_BYTES) {
    return fail(MdnsError{MdnsErrorKind::InvalidName, "name longer than 255 bytes"});
  }
  return {};
}

bool same_name(const DnsName& a, const DnsName& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    const auto& x = a.labels[i];
    const auto& y = b.labels[i];
    if (x.size() != y.size()) return false;
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (lower_ascii(x[j]) != lower_ascii(y[j])) return false;
    }
  }
  return true;
}

// Escaping keeps keys distinct: the single label "a.b" gives "a\.b." but the labels "a" and "b"
// give "a.b.".
std::string name_key(const DnsName& name) {
  std::string text = name_text(name);
  for (auto& c : text) c = lower_ascii(c);
  return text;
}

// The result is not checked against the limits and may be too long; encoding it then fails in
// check_name.
DnsName join_names(const DnsName& prefix, const DnsName& suffix) {
  DnsName out = prefix;
  out.labels.insert(out.labels.end(), suffix.labels.begin(), suffix.labels.end());
  return out;
}

bool is_child_of(const DnsName& name, const DnsName& suffix) {
  // Exactly one extra label is required, which also ensures there is a first label to skip below.
  if (name.labels.size() != suffix.labels.size() + 1) return false;
  DnsName tail;
  tail.labels.assign(name.labels.begin() + 1, name.labels.end());
  return same_name(tail, suffix);
}

}  // namespace bf::mdns
