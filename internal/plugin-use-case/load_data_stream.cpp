#include "internal/plugin-use-case/plugin_use_case.h"

namespace plugin_use_case {

const platform::Error kArchiveNotExist = platform::Error::New("archive not exist or in use");

std::string ColumnNumberMismatchError::Text() const {
  return "got row with " + std::to_string(NumOfColumnsActual) + " columns, but expected " +
         std::to_string(NumOfColumnsExpected);
}

}  // namespace plugin_use_case
