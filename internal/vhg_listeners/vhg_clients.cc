#include "internal/vhg_listeners/vhg_clients.h"

#include <optional>
#include <utility>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_adi/vhg_adi_scan.h"
#include "internal/vhg_json/vhg_json_reader.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_utf8/vhg_utf8.h"
#include "internal/vhg_wsjtx/vhg_wsjtx.h"

namespace tarnwick {
namespace {

// Header fields of a "Logged ADIF" message, left out of the uploaded record.
constexpr const char* kWsjtxHeaderFields[] = {"adif_ver", "programid"};
// The JSON API message that carries a logged QSO.
constexpr std::string_view kLogQsoType = "LOG.QSO";
// What JS8Call puts in its ADIF in place of a Latin-1 letter; every other
// non-ASCII character becomes "?".
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// An ADIF field whose value JS8Call's API also sends, typed, in "params".
struct TypedField {
  std::string_view adif;   // lower case
  std::string_view param;  // the member of "params"
};
constexpr TypedField kTypedFields[] = {{"name", "NAME"}, {"comment", "COMMENTS"}};

// The length of the character at text[pos]: a valid UTF-8 sequence, or one
// byte that is not part of one.
size_t CharacterLength(std::string_view text, size_t pos) {
  const size_t length = Utf8SequenceLength(text, pos);
  return length == 0 ? 1 : length;
}

// The clients count text in UTF-16 units, so a character above U+FFFF (a
// four-byte sequence, an emoji) is lost as two "?" where any other is lost as
// one.
std::string_view QuestionMarksFor(size_t length) { return length == 4 ? "??" : "?"; }

// Whether a character of length bytes is in U+0080 to U+00FF: the two-byte
// sequences led by 0xC2 and 0xC3.
bool InLatin1Supplement(std::string_view text, size_t pos, size_t length) {
  return length == 2 && static_cast<unsigned char>(text[pos]) <= 0xC3;
}

// Whether value is typed with each non-ASCII character written as U+FFFD or
// "?" ("??" above U+FFFF), as JS8Call writes its ADIF.
bool LostOnlyNonAscii(std::string_view value, std::string_view typed) {
  size_t at = 0;
  for (size_t pos = 0; pos < typed.size(); pos += CharacterLength(typed, pos)) {
    if (at == value.size()) return false;
    const std::string_view rest = value.substr(at);
    const std::string_view marks = QuestionMarksFor(Utf8SequenceLength(typed, pos));
    if (static_cast<unsigned char>(typed[pos]) < 0x80) {
      if (value[at] != typed[pos]) return false;
      ++at;
    } else if (rest.starts_with(marks)) {
      at += marks.size();
    } else if (marks.size() == 1 && rest.starts_with(kReplacementCharacter)) {
      at += kReplacementCharacter.size();
    } else {
      return false;
    }
  }
  return at == value.size();
}

// value with its k-th U+FFFD written as typed's k-th character of U+0080 to
// U+00FF, when the two counts agree: what JS8Call's own N1MM broadcast would
// have sent. Otherwise value as it is.
std::string Latin1InPlaceOfReplacements(std::string_view value, std::string_view typed) {
  std::vector<std::string_view> latin1;
  for (size_t pos = 0; pos < typed.size(); pos += CharacterLength(typed, pos)) {
    const size_t length = Utf8SequenceLength(typed, pos);
    if (InLatin1Supplement(typed, pos, length)) latin1.push_back(typed.substr(pos, length));
  }
  std::string out;
  size_t next = 0;
  for (size_t at = 0; at < value.size();) {
    const size_t found = value.find(kReplacementCharacter, at);
    out.append(value.substr(at, found - at));
    if (found == std::string_view::npos) break;
    if (next == latin1.size()) return std::string(value);
    out.append(latin1[next++]);
    at = found + kReplacementCharacter.size();
  }
  return next == latin1.size() ? out : std::string(value);
}

// text with every character outside Latin-1 written as "?" ("??" above
// U+FFFF), as WSJT-X writes its ADIF; a byte that is not part of valid UTF-8
// counts as outside.
std::string OutsideLatin1AsQuestionMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 1 || InLatin1Supplement(text, pos, length)) {
      out.append(text, pos, length);
    } else {
      out.append(QuestionMarksFor(length));
    }
    pos += length == 0 ? 1 : length;
  }
  return out;
}

// A "Logged ADIF" record of the contact of logged takes logged's typed text
// where its own lost characters outside Latin-1, each field from its own
// typed field alone.
void TakeTypedText(const WsjtxQsoLogged& logged, FieldMap* fields) {
  const std::string* call = fields->FindNoCase("call");
  const std::string* date = fields->FindNoCase("qso_date");
  const std::string* time = fields->FindNoCase("time_on");
  if (call == nullptr || date == nullptr || time == nullptr ||
      !AsciiEqualNoCase(*call, logged.dx_call) || *date != logged.date_on ||
      *time != logged.time_on) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> typed;
  for (const auto& [name, value] : *fields) {
    if (value.find('?') == std::string::npos) continue;
    for (const WsjtxQsoLogged::Text& text : logged.texts) {
      if (AsciiEqualNoCase(name, text.adif) && OutsideLatin1AsQuestionMarks(text.text) == value) {
        typed.emplace_back(name, text.text);
        break;
      }
    }
  }
  for (auto& [name, text] : typed) fields->Set(std::move(name), std::move(text));
}

// The part of a "Logged ADIF" message's text up to its last "<eor>", or
// nothing when it holds none: a record after it was cut short.
std::string_view UpToLastEndOfRecord(std::string_view adif) {
  size_t end = 0;
  AdiScanner scanner(adif);
  for (AdiToken token = scanner.Next();
       token.kind == AdiToken::kField || token.kind == AdiToken::kMarker; token = scanner.Next()) {
    if (token.kind == AdiToken::kMarker && AsciiEqualNoCase(token.name, "eor")) end = token.end;
  }
  return adif.substr(0, end);
}

void ReadLoggedAdif(std::string_view adif, const WsjtxQsoLogged* logged, DatagramRecords* out) {
  std::vector<FieldMap> records = ParseADIRecords(UpToLastEndOfRecord(adif));
  // The message's ADIF header describes the sender, not the contact.
  for (FieldMap& fields : records) {
    for (const char* header : kWsjtxHeaderFields) fields.Erase(header);
    if (logged != nullptr) TakeTypedText(*logged, &fields);
  }
  std::erase_if(records, [](const FieldMap& fields) { return fields.empty(); });
  if (records.empty()) {
    out->malformed = "Logged ADIF holds no record ending in <EOR>";
    return;
  }
  out->records = std::move(records);
}

// A "LOG.QSO": the ADIF of "value", where the typed text of "params" takes the
// place of values that lost their non-ASCII characters, each from its own
// member of "params".
void ReadLogQso(const std::vector<JsonMember>& message, DatagramRecords* out) {
  std::vector<FieldMap> records = ParseADIRecords(StringMember(message, "value"));
  const std::vector<JsonMember>* params = ObjectMember(message, "params");
  for (FieldMap& fields : records) {
    for (const TypedField& typed : kTypedFields) {
      const std::string text = params != nullptr ? StringMember(*params, typed.param) : "";
      if (text.empty()) continue;
      std::optional<std::pair<std::string, std::string>> repaired;
      for (const auto& [field, value] : fields) {
        if (!AsciiEqualNoCase(field, typed.adif)) continue;
        if (LostOnlyNonAscii(value, text)) {
          repaired.emplace(field, text);
        } else if (value.find(kReplacementCharacter) != std::string::npos) {
          // Never worse than the client's own broadcast: its Latin-1
          // letters back, where they line up.
          repaired.emplace(field, Latin1InPlaceOfReplacements(value, text));
        }
      }
      if (repaired) fields.Set(std::move(repaired->first), std::move(repaired->second));
    }
  }
  out->log_qso_without_record = records.empty();
  out->records = std::move(records);
}

// Whether datagram begins as JSON text does.
bool LooksLikeJson(std::string_view datagram) {
  const size_t first = datagram.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && datagram[first] == '{';
}

}  // namespace

DatagramRecords ReadDatagram(std::string_view datagram, const WsjtxQsoLogged* logged) {
  DatagramRecords out;
  if (IsWsjtxMessage(datagram)) {
    out.known_message = true;
    std::string adif;
    WsjtxQsoLogged qso;
    switch (ReadWsjtxMessage(datagram, &adif, &out.malformed, &qso)) {
      case WsjtxMessage::kLoggedAdif:
        ReadLoggedAdif(adif, logged, &out);
        break;
      case WsjtxMessage::kQsoLogged:
        out.qso_logged = std::move(qso);
        break;
      case WsjtxMessage::kIgnored:
      case WsjtxMessage::kMalformed:
        break;
    }
    return out;
  }
  if (LooksLikeJson(datagram)) {
    // A message cut short may still hold ADIF text, but not all of it.
    std::optional<std::vector<JsonMember>> message = WholeJsonObject(datagram);
    if (!message) return out;
    const JsonValue* type = Member(*message, "type");
    if (type != nullptr && type->type == JsonValue::kString) {
      out.known_message = true;
      if (type->text == kLogQsoType) ReadLogQso(*message, &out);
    }
    return out;
  }
  out.records = ParseADIRecords(datagram);
  return out;
}

std::vector<Qso> DatagramReader::Read(std::string_view datagram, std::string_view sender,
                                      Clock::time_point now) {
  const WsjtxQsoLogged* logged = nullptr;
  for (const std::optional<QsoLogged>& kept : qsoLogged_) {
    if (kept && kept->sender == sender && now - kept->at <= kQsoLoggedWait) logged = &kept->qso;
  }
  DatagramRecords read = ReadDatagram(datagram, logged);
  if (read.qso_logged) {
    // The sender's own place, else a free one, else the oldest.
    std::optional<QsoLogged>* place = nullptr;
    for (std::optional<QsoLogged>& kept : qsoLogged_) {
      if (kept && kept->sender == sender) {
        place = &kept;
        break;
      }
      if (place == nullptr || (*place && (!kept || kept->at < (*place)->at))) place = &kept;
    }
    *place = QsoLogged{std::string(sender), now, std::move(*read.qso_logged)};
  }
  if (!read.malformed.empty() && dropped_.ShouldLog(sender, now)) {
    vhg_logger::Get().Log("Dropped WSJT-X message:",
                          "from " + std::string(sender) + ": " + read.malformed);
  }
  if (read.log_qso_without_record) {
    NotAQso("Not uploaded, no ADIF record in this LOG.QSO from", sender, datagram, now);
  }
  std::vector<Qso> qsos;
  for (FieldMap& fields : read.records) {
    if (IsQso(fields)) {
      qsos.emplace_back(fields, client_, sender);
    } else {
      NotAQso(kNotQsoLabel, sender, Encode_adi(fields), now);
    }
  }
  if (read.records.empty() && !read.known_message && ignored_.ShouldLog(sender, now)) {
    vhg_logger::Get().Log("Ignored a datagram with no ADIF record from:", sender);
  }
  return qsos;
}

void DatagramReader::NotAQso(std::string_view label, std::string_view sender, std::string_view text,
                             Clock::time_point now) {
  uint64_t notShown = 0;
  if (!notQso_.ShouldLog(sender, now, &notShown)) return;
  vhg_logger& log = vhg_logger::Get();
  if (notShown > 0) {
    log.Log("Not uploaded and not shown, records that are no QSO from " +
                std::string(SenderAddress(sender)) + " since the last line on them:",
            std::to_string(notShown));
  }
  log.Log(std::string(label) + " " + std::string(sender) + ":", text);
}

std::string_view SenderAddress(std::string_view sender) {
  const size_t colon = sender.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == sender.size()) return sender;
  for (size_t i = colon + 1; i < sender.size(); ++i) {
    if (sender[i] < '0' || sender[i] > '9') return sender;
  }
  const std::string_view address = sender.substr(0, colon);
  // A bare IPv6 address has colons of its own; the port follows "]".
  if (address.find(':') != std::string_view::npos && address.back() != ']') return sender;
  return address;
}

bool IgnoredSenders::ShouldLog(std::string_view sender, Clock::time_point now, uint64_t* notShown) {
  const std::string_view address = SenderAddress(sender);
  Entry* free = nullptr;
  for (Entry& entry : entries_) {
    const bool recent = entry.used && now - entry.at < kRepeat;
    if (entry.used && entry.address == address) {
      if (recent) {
        ++entry.notShown;
        return false;
      }
      entry.at = now;
      if (notShown != nullptr) *notShown = entry.notShown;
      entry.notShown = 0;
      return true;
    }
    if (!recent && free == nullptr) free = &entry;
  }
  if (free == nullptr) return false;  // every remembered sender was named within the minute
  free->address.assign(address);
  free->at = now;
  free->notShown = 0;
  free->used = true;
  if (notShown != nullptr) *notShown = 0;
  return true;
}

}  // namespace tarnwick
