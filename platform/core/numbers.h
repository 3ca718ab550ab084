// Text forms of doubles.
#pragma once

#include <string>

namespace platform {

// The general form: the shortest digits that read back to the same double, in exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6, otherwise plain
// ("123456", "0.25"); "NaN", "+Inf", "-Inf" for the non-finite values.
std::string FormatDoubleGeneral(double v);

// Plain decimal notation with the shortest digits that read back to the same double, never an
// exponent (1e21 is a 1 followed by 21 zeros).
std::string FormatDoublePlain(double v);

}  // namespace platform
