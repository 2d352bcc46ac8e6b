#include "internal/vhg_adi/vhg_adi_parser.h"

namespace tarnwick {
const std::vector<std::string> adiIgnoreList = {"parameters"};
void FieldMap::Set(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
const std::string* FieldMap::Find(std::string_view) const { return nullptr; }
void FieldMap::Erase(std::string_view) {}
FieldMap ParseADIRecord(std::string_view) { return FieldMap(); }
std::string Encode_adi(const FieldMap&) { return "<eor>"; }
bool contains(const std::vector<std::string>&, std::string_view) { return false; }
}  // namespace tarnwick
