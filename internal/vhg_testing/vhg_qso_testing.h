// QSOs for tests, from their ADIF text as a reader at the door would make
// them.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_QSO_TESTING_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_QSO_TESTING_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_adi/vhg_qso.h"

namespace tarnwick {

inline Qso QsoOf(std::string_view adif) { return Qso(ParseADIRecord(adif), "TEST", "test"); }

inline std::vector<Qso> QsosOf(std::initializer_list<std::string_view> adifs) {
  std::vector<Qso> qsos;
  qsos.reserve(adifs.size());
  for (std::string_view adif : adifs) qsos.push_back(QsoOf(adif));
  return qsos;
}

// The ADIF of each QSO, in order.
inline std::vector<std::string> AdifOf(const std::vector<Qso>& qsos) {
  std::vector<std::string> adifs;
  adifs.reserve(qsos.size());
  for (const Qso& qso : qsos) adifs.push_back(qso.adif());
  return adifs;
}

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_QSO_TESTING_H_
