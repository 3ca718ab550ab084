/*
 * Turns each log entry into one text chosen by form_ and appends it to lines, which Fire and Lines
 * access under mu.
 */
#include "tests/support/log_capture.h"

namespace testing_support {

platform::Status LogCapture::Fire(platform::log::EntryData& e) {
  std::string text;
  switch (form_) {
    case Form::kFormatted: {
      auto line = e.logger->formatter().Format(e);
      // A formatting error goes back to the caller and nothing is stored.
      if (!line) return line.error();
      text = std::move(*line);
      break;
    }
    case Form::kLevelAndMessage:
      text = std::string(platform::log::LevelText(e.level)) + ": " + e.message;
      break;
    case Form::kMessage:
      text = e.message;
      break;
  }
  std::lock_guard lock(mu);
  lines.push_back(std::move(text));
  return platform::OkStatus();
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu);
  return lines;
}

}  // namespace testing_support
