// The clients Tarnwick listens for, as the settings know them: each one's
// name, the lines of tarnwick.ini that hold its settings, where the S
// dialogue asks for its port and where run starts its listener. The
// configuration reader and writer, run and the dialogue loop over this
// table; the listeners keep each client's sample and test command in a
// table of their own, by the same name. A further client is a row here, a
// row there, and its messages in the reader.
#ifndef TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CLIENT_TABLE_H_
#define TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CLIENT_TABLE_H_

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace tarnwick {

struct ClientRow {
  std::string_view name;           // the listener's client_name, "WSJTX"
  std::string_view port_key;       // its port's key in tarnwick.ini, "WSJTX_port"
  std::string_view multicast_key;  // its optional multicast group's key; empty: none
  int ask_order;                   // the S dialogue asks for the ports in this order
  int run_order;                   // run starts (and stop stops) the listeners in this order
};

// In the order tarnwick.ini lists them.
inline constexpr ClientRow kClientRows[] = {
    {"WSJTX", "WSJTX_port", "WSJTX_multicast", 1, 3},
    {"VARAC", "VARAC_port", "", 3, 2},
    {"JS8CALL", "JS8CALL_port", "", 2, 1},
};
inline constexpr size_t kClientCount = std::size(kClientRows);

// The row named name's index in kClientRows, or kClientCount when there is
// none.
size_t ClientIndex(std::string_view name);

// Every row, sorted by one of its orders: RowsInOrder(&ClientRow::ask_order)
// is the S dialogue's, RowsInOrder(&ClientRow::run_order) run's.
std::array<const ClientRow*, kClientCount> RowsInOrder(int ClientRow::*order);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CLIENT_TABLE_H_
