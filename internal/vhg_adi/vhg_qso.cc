#include "internal/vhg_adi/vhg_qso.h"

#include <algorithm>

namespace tarnwick {
namespace {

// The heap a string takes beyond its own size: none while it fits in place.
size_t HeapOf(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

bool AllDigits(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// value's digits in groups of two after its first `first`, separated by
// separator ("20250417" as "2025-04-17", "043403" as "04:34:03"); anything
// else as it stands.
std::string Grouped(const std::string& value, size_t first, char separator) {
  if (!AllDigits(value)) return value;
  std::string shown(value, 0, first);
  for (size_t at = first; at < value.size(); at += 2) {
    shown.push_back(separator);
    shown.append(value, at, 2);
  }
  return shown;
}

}  // namespace

Qso::Qso(const FieldMap& fields, std::string_view client, std::string_view sender)
    : adif_(Encode_adi(fields)),
      description_(DescribeQso(fields)),
      client_(client),
      sender_(sender) {
  // The encoder reserves room for the worst case; a queue of many thousands
  // keeps only what each line holds.
  adif_.shrink_to_fit();
}

size_t Qso::Cost() const {
  return sizeof(Qso) + HeapOf(adif_) + HeapOf(description_) + HeapOf(client_) + HeapOf(sender_);
}

std::string DescribeQso(const FieldMap& fields) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ' ';
    text += part;
  };
  for (const char* name : {"call", "band", "mode"}) {
    if (const std::string* value = fields.FindNoCase(name)) add(*value);
  }
  if (const std::string* date = fields.FindNoCase("qso_date")) {
    add(date->size() == 8 ? Grouped(*date, 4, '-') : *date);
  }
  if (const std::string* time = fields.FindNoCase("time_on")) {
    add(time->size() == 4 || time->size() == 6 ? Grouped(*time, 2, ':') : *time);
  }
  return text;
}

}  // namespace tarnwick
