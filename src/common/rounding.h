#pragma once
// Decimal rounding of doubles.
#include "common/conversionError.h"

namespace quorral {

// x rounded to ndigits decimal places (to tens, hundreds, ... for negative
// ndigits), computed on the exact binary value of x: 2.675 is stored a
// little below 2.675 and gives 2.67. An exact half goes to the even digit
// (0.125 gives 0.12, 2.5 gives 2.0). NaN, infinities and zeros come back
// unchanged, and the sign of a result that rounds to zero is kept (-0.4
// gives -0.0). A result too large for a double throws ConversionError.
double roundHalfEven(double x, int ndigits = 0);

}  // namespace quorral
