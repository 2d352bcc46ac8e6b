#include "internal/vhg_listeners/vhg_clients.h"

#include <optional>
#include <utility>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_json/vhg_json_reader.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_wsjtx/vhg_wsjtx.h"

namespace tarnwick {
namespace {

// Header fields of a "Logged ADIF" message, left out of the uploaded record.
constexpr const char* kWsjtxHeaderFields[] = {"adif_ver", "programid"};
// The JSON API message that carries a logged QSO.
constexpr std::string_view kLogQsoType = "LOG.QSO";
// What JS8Call puts in its ADIF in place of every non-ASCII character.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// An ADIF field whose value JS8Call's API also sends, typed, in "params".
struct TypedField {
  std::string_view adif;   // lower case
  std::string_view param;  // the member of "params"
};
constexpr TypedField kTypedFields[] = {{"name", "NAME"}, {"comment", "COMMENTS"}};

void EncodeEach(const std::vector<FieldMap>& records, DatagramRecords* out) {
  for (const FieldMap& fields : records) out->records.push_back(Encode_adi(fields));
}

// A "LOG.QSO": the ADIF of "value", where the typed text of "params" takes the
// place of values that lost their non-ASCII characters.
void ReadLogQso(const std::vector<JsonMember>& message, DatagramRecords* out) {
  std::vector<FieldMap> records = ParseADIRecords(StringMember(message, "value"));
  const std::vector<JsonMember>* params = ObjectMember(message, "params");
  for (FieldMap& fields : records) {
    for (const TypedField& typed : kTypedFields) {
      const std::string text = params != nullptr ? StringMember(*params, typed.param) : "";
      if (text.empty()) continue;
      std::optional<std::string> name;
      for (const auto& [field, value] : fields) {
        if (SameTagName(field, typed.adif) &&
            value.find(kReplacementCharacter) != std::string::npos) {
          name = field;
        }
      }
      if (name) fields.Set(*name, text);
    }
  }
  EncodeEach(records, out);
}

}  // namespace

DatagramRecords ReadDatagram(std::string_view datagram) {
  DatagramRecords out;
  if (IsWsjtxMessage(datagram)) {
    out.known_message = true;
    std::string adif;
    std::string err;
    switch (ReadWsjtxMessage(datagram, &adif, &err)) {
      case WsjtxMessage::kLoggedAdif: {
        std::vector<FieldMap> records = ParseADIRecords(adif);
        // The message's ADIF header describes the sender, not the contact.
        for (FieldMap& fields : records) {
          for (const char* header : kWsjtxHeaderFields) fields.Erase(header);
        }
        std::erase_if(records, [](const FieldMap& fields) { return fields.empty(); });
        EncodeEach(records, &out);
        break;
      }
      case WsjtxMessage::kIgnored:
        break;
      case WsjtxMessage::kMalformed:
        vhg_logger::Get().Log("Dropped WSJT-X message:", err);
        break;
    }
    return out;
  }
  if (std::optional<std::vector<JsonMember>> message = WholeJsonObject(datagram)) {
    const JsonValue* type = Member(*message, "type");
    if (type != nullptr && type->type == JsonValue::kString) {
      out.known_message = true;
      if (type->text == kLogQsoType) ReadLogQso(*message, &out);
      return out;
    }
  }
  EncodeEach(ParseADIRecords(datagram), &out);
  return out;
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

bool IgnoredSenders::ShouldLog(std::string_view sender, Clock::time_point now) {
  const std::string_view address = SenderAddress(sender);
  Entry* free = nullptr;
  for (Entry& entry : entries_) {
    const bool recent = entry.used && now - entry.at < kRepeat;
    if (entry.used && entry.address == address) {
      if (recent) return false;
      entry.at = now;
      return true;
    }
    if (!recent && free == nullptr) free = &entry;
  }
  if (free == nullptr) return false;  // every remembered sender was named within the minute
  free->address.assign(address);
  free->at = now;
  free->used = true;
  return true;
}

}  // namespace tarnwick
