#pragma once
// Expectations the lists-layer tests share about failed results (test
// programs only: the fuzz targets use the builders without GoogleTest).
#include <gtest/gtest.h>

#include <cstdint>

#include "pst/ltp/errors.hpp"
#include "pst/ltp/node_source.hpp"

namespace halvoren::ltp::testing {

// The failure of `r` is the lists layer's error `kind` with `value`.
template <class T>
void expect_ltp(const Result<T>& r, LtpErrorKind kind, std::uint64_t value) {
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().template get<LtpError>(), nullptr) << r.error().message();
  EXPECT_EQ(r.error().template get<LtpError>()->kind(), kind) << r.error().message();
  EXPECT_EQ(r.error().template get<LtpError>()->value(), value) << r.error().message();
}

// `r` failed because its input ended early.
template <class T>
void expect_eof(const Result<T>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof) << r.error().message();
}

}  // namespace halvoren::ltp::testing
