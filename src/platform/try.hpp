#pragma once
// TRY(expr): the value of a std::expected, or a return of its error from the enclosing function
// (which must return a std::expected whose error can be built from it). A GNU statement
// expression, as libstdc++ 12 has no std::expected::and_then.
#include <expected>
#include <utility>

#define TRY(expr)                                                                                  \
  __extension__({                                                                                  \
    auto&& pebblix_try_result_ = (expr);                                                           \
    if (!pebblix_try_result_)                                                                      \
      return std::unexpected(std::move(pebblix_try_result_).error());                              \
    std::move(pebblix_try_result_).value();                                                        \
  })
