/*
 * Finds a client's row by exact, case-sensitive name, and sorts pointers to the constant rows by a
 * chosen member.
 */
#include "internal/vhg_config_manager/vhg_client_table.h"

#include <algorithm>

namespace tarnwick {

size_t ClientIndex(std::string_view name) {
  for (size_t i = 0; i < kClientCount; ++i) {
    if (kClientRows[i].name == name) return i;
  }
  return kClientCount;
}

std::array<const ClientRow*, kClientCount> RowsInOrder(int ClientRow::*order) {
  std::array<const ClientRow*, kClientCount> rows;
  for (size_t i = 0; i < kClientCount; ++i) rows[i] = &kClientRows[i];
  // Run orders 3, 2, 1 give JS8CALL, VARAC, WSJTX; equal numbers would keep table order.
  std::stable_sort(rows.begin(), rows.end(), [order](const ClientRow* a, const ClientRow* b) {
    return a->*order < b->*order;
  });
  return rows;
}

}  // namespace tarnwick
