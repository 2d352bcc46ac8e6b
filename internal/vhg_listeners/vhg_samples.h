// The clients' built-in sample records, which the menu's test commands send;
// kept apart from the listeners so that the tests and benchmarks of lower
// modules can read them without reaching up into the listeners.
#ifndef TARNWICK_INTERNAL_VHG_LISTENERS_VHG_SAMPLES_H_
#define TARNWICK_INTERNAL_VHG_LISTENERS_VHG_SAMPLES_H_

namespace tarnwick {

extern const char js8call_sample[];
extern const char VARAC_sample[];
extern const char WSJTX_sample[];

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_SAMPLES_H_
