// Registers the library's routines with R for .C, each under its own name,
// with its argument count and the R vector type of every argument, so that R
// finds them without a symbol search and refuses a call whose arguments do not
// match; and registers each of them for R_GetCCallable under the same name,
// for packages that link to this one (inst/include/kalvornAPI.h). The tables
// are built from the declarations in kalvorn.h: the count and the types come
// from each routine's parameter list, and src/routines.h (which src/Makevars
// writes from the header with src/settings/routines.sed) lists the routines the header
// declares.
//
// Argument types as R passes them to .C: a double array or scalar is a numeric
// vector, an int32 an integer vector, and the one-letter method code a raw
// vector whose first byte is the letter (.C hands a character vector over as
// char**, which is not what the routines read).
//
// What is registered, for .C and for R_GetCCallable alike, is each routine
// inside its KalvornEntry (interrupt.h): the same signature, and an interrupt
// or a time limit that stopped the routine goes on in R once it has returned.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <type_traits>

#include "blas.h"
#include "interrupt.h"
#include "scratch.h"
#include "kalvorn.h"
#include "curve_groups.h"
#include "population.h"
#include "smooth_update.h"
#include "positive_update.h"

namespace {

// The R type of a pointer argument, whatever its constness.
template <class T>
struct RType;
template <>
struct RType<double> {
  static constexpr R_NativePrimitiveArgType value = REALSXP;
};
template <>
struct RType<int> {
  static constexpr R_NativePrimitiveArgType value = INTSXP;
};
template <>
struct RType<char> {
  static constexpr R_NativePrimitiveArgType value = RAWSXP;
};
template <class P>
constexpr R_NativePrimitiveArgType r_type =
    RType<std::remove_const_t<std::remove_pointer_t<P>>>::value;

template <class... Args>
struct Signature {
  static R_NativePrimitiveArgType types[sizeof...(Args)];
};
template <class... Args>
R_NativePrimitiveArgType Signature<Args...>::types[sizeof...(Args)] = {r_type<Args>...};

template <class... Args>
R_CMethodDef entry(const char* name, void (*routine)(Args...) noexcept) {
  return R_CMethodDef{name, reinterpret_cast<DL_FUNC>(routine),
                      static_cast<int>(sizeof...(Args)), Signature<Args...>::types};
}

}  // namespace

extern "C" attribute_visible void R_init_kalvorn(DllInfo* dll) {
#define KALVORN_ROUTINE(name) entry(#name, &KalvornEntry<decltype(&name), &name>::call),
  static const R_CMethodDef routines[] = {
#include "routines.h"
      {nullptr, nullptr, 0, nullptr}};
#undef KALVORN_ROUTINE
  // The .Call entries of the package's own glue around the calls (R/native.R,
  // R/blas.R): the scratch memory a call needs, the interrupts of the
  // package's own compiled code, and the BLAS's threads.
  static const R_CallMethodDef calls[] = {
      {"scratch_available", reinterpret_cast<DL_FUNC>(kalvorn_scratch_available), 1},
      {"interrupt_begin", reinterpret_cast<DL_FUNC>(kalvorn_interrupt_begin), 0},
      {"interrupt_resume", reinterpret_cast<DL_FUNC>(kalvorn_interrupt_resume), 0},
      {"blas_threads", reinterpret_cast<DL_FUNC>(kalvorn_blas_threads), 1},
      {"blas_info", reinterpret_cast<DL_FUNC>(kalvorn_blas_info), 0},
      // Groups of curves sharing their points (R/curves.R), and the linear
      // smoother on them (R/loo-smooth.R).
      {"group_keys", reinterpret_cast<DL_FUNC>(kalvorn_group_keys), 2},
      {"group_build", reinterpret_cast<DL_FUNC>(kalvorn_group_build), 5},
      {"group_values", reinterpret_cast<DL_FUNC>(kalvorn_group_values), 3},
      {"smooth_setup", reinterpret_cast<DL_FUNC>(kalvorn_smooth_setup), 2},
      {"smooth_pooled", reinterpret_cast<DL_FUNC>(kalvorn_smooth_pooled), 6},
      {"smooth_curves", reinterpret_cast<DL_FUNC>(kalvorn_smooth_curves), 7},
      {"smooth_fit", reinterpret_cast<DL_FUNC>(kalvorn_smooth_fit), 4},
      {"smooth_likelihood", reinterpret_cast<DL_FUNC>(kalvorn_smooth_likelihood), 7},
      {"smooth_ml_setup", reinterpret_cast<DL_FUNC>(kalvorn_smooth_ml_setup), 2},
      // The population model of curves (R/population.R).
      {"population", reinterpret_cast<DL_FUNC>(kalvorn_population), 9},
      // The positive-curve smoother from one fit per lambda (R/positive.R).
      {"positive_update", reinterpret_cast<DL_FUNC>(kalvorn_positive_update), 5},
      {nullptr, nullptr, 0}};
  R_registerRoutines(dll, routines, calls, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
#define KALVORN_ROUTINE(name) \
  R_RegisterCCallable("kalvorn", #name,                                  \
                      reinterpret_cast<DL_FUNC>(&KalvornEntry<decltype(&name), &name>::call));
#include "routines.h"
#undef KALVORN_ROUTINE
  kalvorn_interrupt_attach();
}
